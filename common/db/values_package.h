#pragma once
// The values text of an "rtdata_pv" package: a JSON object point name -> value text, in the styled
// form of JsonCpp's StyledWriter (members in ascending byte order of their names, one a line,
// three blanks of indentation, " : ", a line end after the closing brace; texts escaped by JsonCpp
// itself), built without a JSON tree: one cycle can carry tens of thousands of points.
#include <string>
#include <string_view>
#include <vector>

namespace Zaftdatalink {

class CValuesPackage {
 public:
  void Reserve(size_t members) { m_members.reserve(members); }
  // Sets the member name (UTF-8) to value (UTF-8); a later value for the same name replaces the
  // earlier one. The name is not copied: it must stay unchanged until StyledJson has run.
  void Set(const std::string& name, std::string_view value);
  bool Empty() const { return m_members.empty(); }
  // The object as text; "null\n" (the JSON null) without members. Leaves the package empty.
  std::string StyledJson();

 private:
  struct Member {
    const std::string* name;
    std::string value;
  };
  std::vector<Member> m_members;  // in the order set
};

}  // namespace Zaftdatalink
