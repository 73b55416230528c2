// COM stand-ins and the pure parts of the bridge protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/opcda/bridge_codec.h"
#include "platform/opcda/com.h"
#include "platform/files/files.h"
#include "platform/opcda/opc.h"
#include "tests/support/test_env.h"

namespace {

using opcda::CFrameAssembler;

TEST(OpcdaFrames, ReassemblesSplitAndJoinedFrames) {
  const std::string stream = opcda::EncodeFrame("{\"a\":1}") + opcda::EncodeFrame("[]") + opcda::EncodeFrame("x");
  EXPECT_EQ(stream.substr(0, 4), std::string("\0\0\0\x07", 4));
  // Byte by byte and all at once give the same frames.
  for (std::size_t step : {std::size_t{1}, stream.size()}) {
    SCOPED_TRACE(step);
    CFrameAssembler assembler(1024);
    std::vector<std::string> frames;
    std::string frame;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      assembler.Feed(reinterpret_cast<const uint8_t*>(stream.data() + i), std::min(step, stream.size() - i));
      CFrameAssembler::Result r;
      while ((r = assembler.Next(frame)) == CFrameAssembler::Result::kFrame) frames.push_back(frame);
      ASSERT_EQ(r, CFrameAssembler::Result::kNeedMore);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", "[]", "x"}));
  }
}

TEST(OpcdaFrames, RefusesBadLengthsAtOnceAndStaysFailed) {
  const std::string cases[] = {std::string("\0\0\0\0", 4), std::string("\0\0\x04\x01", 4), std::string("\xFF\xFF\xFF\xFF", 4)};
  for (const std::string& header : cases) {
    CFrameAssembler assembler(1024);
    std::string frame;
    assembler.Feed(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    EXPECT_EQ(assembler.Next(frame), CFrameAssembler::Result::kError);
    const std::string good = opcda::EncodeFrame("{}");
    assembler.Feed(reinterpret_cast<const uint8_t*>(good.data()), good.size());
    EXPECT_EQ(assembler.Next(frame), CFrameAssembler::Result::kError);
  }
  CFrameAssembler exact(2);
  std::string frame;
  const std::string two = opcda::EncodeFrame("{}");
  exact.Feed(reinterpret_cast<const uint8_t*>(two.data()), two.size());
  EXPECT_EQ(exact.Next(frame), CFrameAssembler::Result::kFrame);
}

TEST(OpcdaFrames, RandomInputNeverOverreads) {
  std::mt19937 random(23);
  for (int round = 0; round < 2000; ++round) {
    CFrameAssembler assembler(64);
    std::vector<uint8_t> bytes(random() % 200);
    for (auto& b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
    assembler.Feed(bytes.data(), bytes.size());
    std::string frame;
    while (assembler.Next(frame) == CFrameAssembler::Result::kFrame) ASSERT_LE(frame.size(), 64u);
  }
}

TEST(OpcdaBase64, RoundTripAndRejects) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("foob"), std::string("\0\xFF\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(opcda::Base64Decode(opcda::Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(opcda::Base64Encode("foob"), "Zm9vYg==");
  std::string out;
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm==Zm9v", "Zm=v"}) EXPECT_FALSE(opcda::Base64Decode(bad, out)) << bad;
}

TEST(OpcdaGuid, TextForms) {
  GUID g;
  ASSERT_TRUE(GuidFromString(L"{39c13a4d-011e-11d0-9675-0020afd8adb3}", g));
  EXPECT_EQ(g, IID_IOPCServer);
  EXPECT_EQ(GuidToString(g), L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
  ASSERT_TRUE(GuidFromString(L"39C13A4D-011E-11D0-9675-0020AFD8ADB3", g));
  for (const wchar_t* bad : {L"", L"{39C13A4D-011E-11D0-9675-0020AFD8ADB}", L"{39C13A4D011E-11D0-9675-0020AFD8ADB33}",
                             L"{39C13A4D-011E-11D0-9675-0020AFD8ADBX}"}) {
    EXPECT_FALSE(GuidFromString(bad, g));
  }
  EXPECT_EQ(InterfaceName(IID_IOPCAsyncIO2), L"IOPCAsyncIO2");
  IID iid;
  ASSERT_TRUE(InterfaceFromName(L"IOPCDataCallback", iid));
  EXPECT_EQ(iid, IID_IOPCDataCallback);
  EXPECT_FALSE(InterfaceFromName(L"IOPCNothing", iid));
}

TEST(OpcdaVariant, ArraysAndStringsCopyDeeply) {
  const SAFEARRAYBOUND bounds[] = {{2, 0}, {3, 1}};
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_ARRAY | VT_I4;
  a.parray = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(a.parray, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a.parray), 2u);
  EXPECT_EQ(SafeArrayGetElemsize(a.parray), 4u);
  static_cast<int32_t*>(a.parray->pvData)[5] = 9;
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(b.parray, a.parray);
  EXPECT_EQ(b.parray->rgsabound[1].cElements, 3u);
  EXPECT_EQ(static_cast<int32_t*>(b.parray->pvData)[5], 9);
  VariantClear(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);

  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocStringLen(L"ab\0c", 4);
  EXPECT_EQ(SysStringLen(s.bstrVal), 4u);
  ASSERT_EQ(VariantCopy(&b, &s), S_OK);  // clears the array copy first
  EXPECT_EQ(SysStringLen(b.bstrVal), 4u);
  EXPECT_EQ(std::wmemcmp(b.bstrVal, L"ab\0c", 4), 0);
  VariantClear(&s);
  VariantClear(&b);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
}

TEST(OpcdaVariant, ArrayCreationRefusesWhatItCannotHold) {
  const SAFEARRAYBOUND huge[] = {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, huge), nullptr);
  const SAFEARRAYBOUND three[] = {{1, 0}, {1, 0}, {1, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 3, three), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_BSTR, 1, three), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, three), nullptr);
  SAFEARRAY* empty = SafeArrayCreate(VT_R8, 1, three);
  ASSERT_NE(empty, nullptr);
  SafeArrayDestroy(empty);
}

TEST(OpcdaStream, SeekAndReadStayInsideTheBlock) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 6);
  std::memcpy(GlobalLock(block), "abcdef", 6);
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(block, false, &stream), S_OK);
  char buffer[8] = {};
  uint32_t read = 0;
  uint64_t position = 0;
  EXPECT_EQ(stream->Seek(4, STREAM_SEEK_SET, &position), S_OK);
  EXPECT_EQ(stream->Read(buffer, 8, &read), S_OK);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(stream->Seek(-1, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->Seek(-2, STREAM_SEEK_END, &position), S_OK);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(stream->Seek(100, STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(stream->Read(buffer, 1, &read), S_OK);
  EXPECT_EQ(read, 0u);
  stream->Release();
  EXPECT_EQ(GlobalSize(block), 6u);  // not owned by the stream
  GlobalFree(block);
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, false, &stream), E_INVALIDARG);

  LPWSTR copy = CoTaskMemStrDup(L"item");
  EXPECT_EQ(std::wstring(copy), L"item");
  CoTaskMemFree(copy);
  EXPECT_EQ(CoTaskMemAlloc(0), nullptr);
}

TEST(OpcdaSettings, ReadFromTheOpcdaSection) {
  const auto folder = testenv::ScratchDir("opcda_settings");
  platform::files::SetProgramFolderForTesting(folder.string());
  opcda::ReloadSettings();
  opcda::BridgeSettings defaults = opcda::Settings();
  EXPECT_EQ(defaults.bridgePort, 4850);
  EXPECT_EQ(defaults.callTimeoutMs, 10000);
  EXPECT_EQ(defaults.maxFrameBytes, 16u << 20);
  EXPECT_EQ(defaults.bridgeToken, "");
  ASSERT_TRUE(platform::files::WriteWholeFile(
      (folder / "qorcore.ini").string(),
      "[opcda]\r\nbridgeport=5000\r\ncalltimeoutms=250\r\nmaxframebytes=4096\r\nbridgetoken=s3cret\r\n"));
  opcda::ReloadSettings();
  const opcda::BridgeSettings read = opcda::Settings();
  EXPECT_EQ(read.bridgePort, 5000);
  EXPECT_EQ(read.callTimeoutMs, 250);
  EXPECT_EQ(read.maxFrameBytes, 4096u);
  EXPECT_EQ(read.bridgeToken, "s3cret");
  platform::files::SetProgramFolderForTesting("");
  opcda::ReloadSettings();
}

}  // namespace
