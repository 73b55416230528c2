// The guarded reader of outside JSON: texts refused by size and depth before parsing, malformed
// texts and the library's own failures as a false return, the limits read from qorcore.ini.
#include "platform/json/guarded_json.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

// Nested(3) gives "[[[]]]": the innermost pair counts as a level, so the number of pairs is the
// depth. The depth must not be negative, as it becomes a string length.
std::string Nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The element limit keeps its default, so these cases are decided by depth, size or syntax.
platform::json::ParseOptions With(int depth, std::size_t bytes, bool strict = false) {
  platform::json::ParseOptions options;
  options.limits.maxDepth = depth;
  options.limits.maxBytes = bytes;
  options.strict = strict;
  return options;
}

// Depth and size keep their defaults, which leaves the element count to decide.
platform::json::ParseOptions WithElements(std::size_t elements) {
  platform::json::ParseOptions options;
  options.limits.maxElements = elements;
  return options;
}

// Many empty objects in one array: about three bytes of text per element.
std::string EmptyObjects(std::size_t count) {
  std::string text = "[";
  // The first object takes two bytes, each later one three, and the brackets two: 3 * count + 1,
  // or 3,000,001 bytes for a million. One byte more also covers a count of zero.
  text.reserve(count * 3 + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

// Resident bytes of the process now.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The first two fields are the total and the resident size, both in pages, hence the
  // multiplication. If the file cannot be read, the result is 0.
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(GuardedJson, TextsAgainstTheLimits) {
  // Pairs of cases sit on either side of a limit. In {"a":[1,2],"b":{}} the whole, a, 1, 2 and b
  // make 5 elements, so one more item in the array is refused at a limit of 5. In the case with
  // the escaped backslash the string ends after the two backslashes, so the brackets behind it
  // count and reach depth 3.
  const struct {
    const char* name;
    std::string text;
    platform::json::ParseOptions options;
    bool taken;
    const char* reason;  // start of the refusal
  } cases[] = {
      {"at the depth limit", Nested(8), With(8, 1000), true, ""},
      {"at the default depth limit", Nested(64), platform::json::ParseOptions(), true, ""},
      {"one past the depth limit", Nested(9), With(8, 1000), false, "nested deeper than 8"},
      {"objects count as arrays do", R"({"a":{"b":{"c":1}}})", With(2, 1000), false, "nested deeper than 2"},
      {"brackets inside strings are text", R"(["[[[[[[\"]]]{{{{"])", With(1, 1000), true, ""},
      {"an escaped backslash ends before the quote", R"(["\\",[[1]]])", With(2, 1000), false, "nested deeper"},
      {"1,001 deep with the library's defaults", Nested(1001), platform::json::ParseOptions(), false,
       "nested deeper than 64"},
      {"100,000 deep", Nested(100000), platform::json::ParseOptions(), false, "nested deeper than 64"},
      {"at the size limit", "[1,2]", With(8, 5), true, ""},
      {"past the size limit", "[1,2] ", With(8, 5), false, "text of 6 bytes, more than 5"},
      {"malformed", "{bad json", With(8, 1000), false, "malformed"},
      {"empty", "", With(8, 1000), false, "malformed"},
      {"comments allowed", "// note\n[1]", With(8, 1000), true, ""},
      {"comments refused when strict", "// note\n[1]", With(8, 1000, true), false, "malformed"},
      {"extra text refused when strict", "{} {}", With(8, 1000, true), false, "malformed"},
      {"duplicate keys refused when strict", R"({"a":1,"a":2})", With(8, 1000, true), false, "malformed"},
      // Elements: the whole, each item, each member.
      {"at the element limit", R"({"a":[1,2],"b":{}})", WithElements(5), true, ""},
      {"one past the element limit", R"({"a":[1,2,3],"b":{}})", WithElements(5), false, "more than 5 elements"},
      {"empty containers hold no item", "[ [ ] , { } ,[]]", WithElements(4), true, ""},
      {"commas inside strings are text", R"(["a,b,c,d,e,f"])", WithElements(2), true, ""},
      {"a million empty objects", EmptyObjects(1000000), platform::json::ParseOptions(), false,
       "more than 200000 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as an object, not null, so the check below proves that a refusal resets it.
    Json::Value root(Json::objectValue);
    std::string reason;
    EXPECT_EQ(platform::json::Parse(c.text, root, &reason, c.options), c.taken) << reason;
    // The rest concerns refusals only.
    if (c.taken) continue;
    // rfind at position 0 tests for a prefix, so the table may give just the start of a message.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    // Distinguishes a text that is not valid JSON from one that a limit turned away.
    EXPECT_EQ(platform::json::IsMalformed(reason), std::string(c.reason) == "malformed");
    EXPECT_TRUE(root.isNull());
  }
}

TEST(GuardedJson, AShortTextOfManyElementsCostsTheProcessNothing) {
  // Three megabytes of empty objects would build a tree of some 150 MB that the allocator keeps.
  const std::string text = EmptyObjects(1000000);
  // Measured after the text has been built, so its three megabytes do not count towards the
  // growth.
  const long before = ResidentBytes();
  Json::Value root;
  std::string reason;
  EXPECT_FALSE(platform::json::Parse(text, root, &reason));
  EXPECT_EQ(reason, "more than 200000 elements");
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  // Allows 20 MiB of growth for unrelated allocations, far below what the tree would take, so the
  // refusal has to come before the tree is built.
  EXPECT_LT(ResidentBytes() - before, 20L << 20);
}

TEST(GuardedJson, LimitsComeFromTheIniBesideTheProgram) {
  const auto folder = testenv::ScratchDir("guarded_json");
  platform::files::SetProgramFolderForTesting(folder.string());
  {
    // The inner block closes the stream, so the settings are written out before the limits are
    // reloaded.
    std::ofstream ini(folder / "qorcore.ini");
    ini << "[json]\nmaxdepth=3\nmaxbytes=100\nmaxelements=4\n";
  }
  platform::json::ReloadLimits();
  EXPECT_EQ(platform::json::DefaultLimits().maxDepth, 3);
  EXPECT_EQ(platform::json::DefaultLimits().maxBytes, 100u);
  EXPECT_EQ(platform::json::DefaultLimits().maxElements, 4u);
  Json::Value root;
  // Four nested arrays are also just four elements, within that limit, so depth alone refuses this
  // text.
  EXPECT_FALSE(platform::json::Parse(Nested(4), root));
  EXPECT_TRUE(platform::json::Parse(Nested(3), root));
  // The array itself counts too: three items make 4 elements, four items make 5.
  EXPECT_TRUE(platform::json::Parse("[1,2,3]", root));
  EXPECT_FALSE(platform::json::Parse("[1,2,3,4]", root));
  {
    // Nonsense keeps the defaults.
    std::ofstream ini(folder / "qorcore.ini");
    // A negative number converted to an unsigned limit would become huge and switch the check off,
    // so the values must be rejected rather than converted.
    ini << "[json]\nmaxdepth=-1\nmaxbytes=0\nmaxelements=-5\n";
  }
  platform::json::ReloadLimits();
  EXPECT_EQ(platform::json::DefaultLimits().maxDepth, platform::json::Limits{}.maxDepth);
  EXPECT_EQ(platform::json::DefaultLimits().maxBytes, platform::json::Limits{}.maxBytes);
  EXPECT_EQ(platform::json::DefaultLimits().maxElements, platform::json::Limits{}.maxElements);
  // The folder is reset first and the limits reloaded after it; the other way round, the scratch
  // settings would be read once more and stay in force for later tests.
  platform::files::SetProgramFolderForTesting("");
  platform::json::ReloadLimits();
}
