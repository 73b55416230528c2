#include "logicengine/plugin/dll_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/files/files.h"
#include "tests/logicengine/fake_logic_data_access.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

namespace fs = std::filesystem;
using testing::FakeLogicDataAccess;
using Slots = std::vector<std::wstring>;

fs::path BuiltPlugin(const std::string& name) { return fs::path(QOR_TEST_PLUGIN_DIR) / (name + ".so"); }

class DllObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    folder = testenv::ScratchDir("dll_object");
    for (const char* sub : {"importdll", "Temp", "qorpysite/syslogic"}) {
      fs::create_directories(folder / sub);
      fs::permissions(folder / sub, fs::perms(0755));
    }
    access.values = {{L"A", L"1.5"}, {L"B", L"0"}, {L"C", L"0"}};
  }
  void TearDown() override { platform::console::SetEnabled(true); }

  // Copies a built variant into importdll/ (or another strategy folder) as a regular 0644 file.
  fs::path Install(const std::string& variant, const std::string& as = "", const char* sub = "importdll") {
    fs::path target = folder / sub / (as.empty() ? variant + ".so" : as);
    fs::copy_file(BuiltPlugin(variant), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0644));
    return target;
  }
  std::unique_ptr<CDLLObject> Host(std::vector<std::string> sha256 = {}) {
    auto host = std::make_unique<CDLLObject>(&access);
    host->SetLoadPolicy(CPluginPolicy::ForProgramFolder(folder.string(), std::move(sha256)));
    host->SetDllName(L"doubler");
    return host;
  }
  // The doubling strategy bound A -> B (output "out") and out2 -> C.
  void Bind(CDLLObject& host, const std::wstring& permit = L"") {
    host.AddInputParameter(new CLogicParameterPoint(L"in", kParameterInput, L"point", &access, L"A", L""));
    host.AddOutputParameter(new CLogicParameterPoint(L"out", kParameterOutput, L"point", &access, L"B", permit));
    host.AddOutputParameter(new CLogicParameterPoint(L"out2", kParameterOutput, L"point", &access, L"C", L""));
  }

  fs::path folder;
  FakeLogicDataAccess access;
};

TEST_F(DllObjectTest, LoadActAndUnloadCallTheSlotsInOrder) {
  auto host = Host();
  fs::path file = Install("sample_double");
  ASSERT_TRUE(host->Load(file.wstring()));
  EXPECT_EQ(access.slots, (Slots{L"GetInterfaceVersion", L"SetName", L"SetDataAccess", L"GetVersion", L"GetAuthor",
                                 L"GetDescription"}));
  EXPECT_EQ(host->m_version, L"1.0.2");
  EXPECT_EQ(host->GetAuthor(), L"sample author");
  EXPECT_EQ(host->GetDescription(), L"multiplies its input");
  EXPECT_EQ(host->GetDllPath(), file.wstring());

  Bind(*host);
  host->SetThreadName(L"T1");
  access.slots.clear();
  EXPECT_TRUE(host->ActOnce(7));
  EXPECT_EQ(access.slots,
            (Slots{L"SetInputValue", L"GetInterfaceVersion", L"GetVersion", L"GetName", L"ActOnce", L"GetVersion",
                   L"GetName", L"IsOutputChanged", L"GetOutputValue", L"GetName", L"SetOutputChanged",
                   L"IsOutputChanged", L"GetOutputValue", L"GetName", L"SetOutputChanged"}));
  using Write = std::pair<std::wstring, std::wstring>;
  EXPECT_EQ(access.writes, (std::vector<Write>{{L"B", L"3"}, {L"C", L"3"}}));
  ASSERT_EQ(access.logLines.size(), 2u);
  EXPECT_EQ(access.logLines[0], L"[doubler]-VERSION:1.0.2---------(COUNT 7)ACT ONCE BEGIN----------\r\n");
  EXPECT_EQ(access.logLines[1], L"[doubler]-VERSION:1.0.2----------(COUNT 7)ACT ONCE END  ----------\r\n");
  ASSERT_EQ(access.records.size(), 2u);
  EXPECT_EQ(access.records[0].source, L"[Thread:T1][logic:doubler]");
  EXPECT_EQ(access.records[0].point, L"B");
  EXPECT_EQ(access.records[0].value, L"3");
  EXPECT_EQ(access.records[0].time.size(), 19u);

  access.slots.clear();
  EXPECT_TRUE(host->Unload());
  EXPECT_EQ(access.slots, (Slots{L"Exit", L"~CLogicBase"}));
  EXPECT_EQ(host->GetLogic(), nullptr);
  EXPECT_TRUE(host->GetInputParameters().empty());
  EXPECT_EQ(host->GetDllName(), L"");
  EXPECT_EQ(host->GetThreadName(), L"T1");
  EXPECT_EQ(::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(DllObjectTest, InterfaceVersionDecidesLoadAndActTime) {
  struct Case {
    const char* variant;
    bool loads;
    bool actTime;
  } cases[] = {
      {"sample_double", true, false},     // V2.3
      {"sample_v22", false, false},       {"sample_v30", true, true},  {"sample_v31", true, true},
      {"sample_v32", true, true},         {"sample_lower_v32", true, false},
      {"sample_no_number", false, false}, {"sample_no_letter", false, false},
      {"sample_nan_version", false, false}, {"sample_inf_version", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto host = Host();
    ASSERT_EQ(host->Load(Install(c.variant).wstring()), c.loads);
    if (!c.loads) {
      EXPECT_EQ(::dlopen(Install(c.variant).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "library not freed";
      continue;
    }
    access.slots.clear();
    host->ActOnce(1);
    bool sawActTime = std::find(access.slots.begin(), access.slots.end(), L"SetActTime:20") != access.slots.end();
    EXPECT_EQ(sawActTime, c.actTime);
  }
  EXPECT_DOUBLE_EQ(CDLLObject::ReadInterfaceVersion(L"v3.2"), 3.2);
  EXPECT_DOUBLE_EQ(CDLLObject::ReadActVersion(L"v3.2"), 0.0);
}

TEST_F(DllObjectTest, AStrategyBuiltFromTheSdkHeaderAloneLoadsAndUsesItsTypes) {
  auto host = Host();
  ASSERT_TRUE(host->Load(Install("sample_sdk_only").wstring()));
  host->AddOutputParameter(new CLogicParameterPoint(L"out", kParameterOutput, L"point", &access, L"B", L""));
  EXPECT_TRUE(host->ActOnce(1));
  using Write = std::pair<std::wstring, std::wstring>;
  EXPECT_EQ(access.writes, (std::vector<Write>{{L"B", L"ok"}}));
}

TEST_F(DllObjectTest, AFailedLoadLogsTheLoadersReason) {
  auto host = Host();
  fs::path file = folder / "importdll" / "notalib.so";
  {
    std::ofstream out(file);
    out << "this is no shared object";
  }
  fs::permissions(file, fs::perms(0644));
  EXPECT_FALSE(host->Load(file.wstring()));
  ASSERT_EQ(access.logLines.size(), 1u);
  const std::wstring& line = access.logLines[0];
  EXPECT_EQ(line.rfind(L"[doubler]-Logic Loadlibrary return NULL: ", 0), 0u) << line;
  EXPECT_NE(line.find(L"notalib.so"), std::wstring::npos) << "the loader's own text names the file: " << line;
}

TEST_F(DllObjectTest, FailedLoadsFreeTheLibraryAndLeaveAnIdleHost) {
  for (const char* variant : {"sample_no_entry", "sample_null_init"}) {
    SCOPED_TRACE(variant);
    auto host = Host();
    fs::path file = Install(variant);
    EXPECT_FALSE(host->Load(file.wstring()));
    EXPECT_EQ(::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    Bind(*host);
    EXPECT_TRUE(host->ActOnce(1));
    EXPECT_TRUE(access.writes.empty());
    EXPECT_TRUE(access.logLines.empty());
  }
}

TEST_F(DllObjectTest, ThrowingActIsLoggedAndFailsWithoutCollectingOutputs) {
  auto host = Host();
  ASSERT_TRUE(host->Load(Install("sample_throw_act").wstring()));
  Bind(*host);
  EXPECT_FALSE(host->ActOnce(3));
  ASSERT_EQ(access.logLines.size(), 3u);
  EXPECT_EQ(access.logLines[1], L"[doubler]-SYSTEM EXCEPTION:sample failure\r\n");
  EXPECT_NE(access.logLines[2].find(L"ACT ONCE END"), std::wstring::npos);
  EXPECT_EQ(std::count(access.slots.begin(), access.slots.end(), L"IsOutputChanged"), 0);
  // The next act is tried normally.
  EXPECT_FALSE(host->ActOnce(4));
}

TEST_F(DllObjectTest, FailedOutputExchangeStopsTheOutputPass) {
  auto host = Host();
  ASSERT_TRUE(host->Load(Install("sample_double").wstring()));
  Bind(*host, L"noPermitPoint");
  access.slots.clear();
  EXPECT_TRUE(host->ActOnce(1));
  EXPECT_TRUE(access.writes.empty());
  EXPECT_TRUE(access.records.empty());
  EXPECT_EQ(std::count(access.slots.begin(), access.slots.end(), L"SetOutputChanged"), 1);
  EXPECT_EQ(std::count(access.slots.begin(), access.slots.end(), L"IsOutputChanged"), 1);
}

TEST_F(DllObjectTest, ChangeEventsRebuildBindings) {
  auto host = Host();
  Bind(*host, L"permitOn");
  EXPECT_EQ(host->FindInputParameter(L"in"), 0);
  EXPECT_EQ(host->FindInputParameter(L"IN"), -1);
  EXPECT_EQ(host->FindOutputParameter(L"out2"), 1);
  EXPECT_FALSE(host->BuildInputParameters(L"missing", L"1", L"const"));

  // Same type: only the value text changes.
  CLogicParameter* kept = host->GetInputParameters()[0];
  EXPECT_TRUE(host->BuildInputParameters(L"in", L"C", L"point"));
  EXPECT_EQ(host->GetInputParameters()[0], kept);
  EXPECT_EQ(kept->GetValueText(), L"C");

  // Point to const: a constant binding with the new value.
  EXPECT_TRUE(host->BuildInputParameters(L"in", L"12", L"const"));
  auto* constant = dynamic_cast<CLogicParameterConst*>(host->GetInputParameters()[0]);
  ASSERT_NE(constant, nullptr);
  std::wstring value;
  constant->ExchangeValue(value);
  EXPECT_EQ(value, L"12");
  EXPECT_EQ(constant->GetName(), L"in");

  // To logiclink: a link binding without a source, which hands nothing in.
  EXPECT_TRUE(host->BuildInputParameters(L"in", L"", L"logiclink"));
  EXPECT_NE(dynamic_cast<CLogicParameterLink*>(host->GetInputParameters()[0]), nullptr);

  // An output with a new type stays a point binding and keeps its permit.
  EXPECT_TRUE(host->BuildOutputParameters(L"out", L"A", L"const"));
  auto* point = dynamic_cast<CLogicParameterPoint*>(host->GetOutputParameters()[0]);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->GetValueText(), L"A");
  EXPECT_EQ(point->GetPermit(), L"permitOn");
  EXPECT_EQ(point->GetDirection(), kParameterOutput);
}

TEST_F(DllObjectTest, LoadPolicyRefusesUnsafePaths) {
  fs::path outside = folder / "elsewhere";
  fs::create_directories(outside);
  fs::copy_file(BuiltPlugin("sample_double"), outside / "x.so");
  fs::create_symlink(outside / "x.so", folder / "importdll" / "link.so");
  fs::path open = Install("sample_double", "open.so");
  fs::permissions(open, fs::perms(0666));
  fs::path listed = Install("sample_double", "listed.so");
  std::string digest = FileSha256(listed.string());
  ASSERT_EQ(digest.size(), 64u);

  struct Case {
    std::wstring path;
    std::vector<std::string> sha256;
    bool loads;
  } cases[] = {
      {L"importdll/listed.so", {}, false},                      // relative
      {(outside / "x.so").wstring(), {}, false},                // outside the folders
      {(folder / "importdll" / "link.so").wstring(), {}, false},  // link leading out
      {open.wstring(), {}, false},                              // writable by everyone
      {listed.wstring(), {std::string(64, '0')}, false},        // not in the digest list
      {listed.wstring(), {digest}, true},
      {Install("sample_double", "t.so", "Temp").wstring(), {}, true},
      {Install("sample_double", "s.so", "qorpysite/syslogic").wstring(), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    auto host = Host(c.sha256);
    EXPECT_EQ(host->Load(c.path), c.loads);
  }
  EXPECT_EQ(CPluginPolicy::ParseDigestList("AB, cd;ef  01"), (std::vector<std::string>{"ab", "cd", "ef", "01"}));

  // The list of qorlogic.ini.
  std::string ini = (folder / "qorlogic.ini").string();
  ASSERT_TRUE(platform::files::WriteWholeFile(ini, "[plugins]\nsha256=" + std::string(64, 'a') + "\n"));
  auto host = Host();
  host->SetLoadPolicy(CPluginPolicy::FromIni(folder.string(), ini));
  EXPECT_FALSE(host->Load(listed.wstring()));
  ASSERT_TRUE(platform::files::WriteWholeFile(ini, "[plugins]\nsha256=" + digest + "\n"));
  host->SetLoadPolicy(CPluginPolicy::FromIni(folder.string(), ini));
  EXPECT_TRUE(host->Load(listed.wstring()));
}

TEST_F(DllObjectTest, ReloadOfALibraryStillMappedRunsTheNewBuild) {
  fs::path file = Install("sample_sticky_double", "sticky.so");
  auto host = Host();
  ASSERT_TRUE(host->Load(file.wstring()));
  Bind(*host);
  host->ActOnce(1);
  ASSERT_FALSE(access.writes.empty());
  EXPECT_EQ(access.writes[0].second, L"3");
  host->FreeDll();
  void* still = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr) << "the sticky build should stay mapped";
  ::dlclose(still);

  // A new build under the same name, put in place the way the strategy store writes files (a new
  // file renamed over the old one). Writing into the mapped file itself would change the code this
  // process still has mapped.
  const fs::path fresh = file.string() + ".new";
  fs::copy_file(BuiltPlugin("sample_sticky_triple"), fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, file);
  access.writes.clear();
  ASSERT_TRUE(host->Load(file.wstring()));
  EXPECT_EQ(host->m_version, L"1.0.3");
  host->ActOnce(2);
  ASSERT_FALSE(access.writes.empty());
  EXPECT_EQ(access.writes[0].second, L"4.5");
}

}  // namespace
}  // namespace qorlogic
