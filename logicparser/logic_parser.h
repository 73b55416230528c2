#pragma once
// qorLogicParser: describe mode loads a strategy library and writes its input parameters, author,
// version and description as JSON; run mode finds a strategy of a project file's store by name, binds
// its inputs against the real-time database and writes the points it names as JSON. The JSON files
// are styled text in code page 936 with CR LF line ends. Every outcome ends with exit code 1, missing
// arguments with -1 (255 as the shell sees it); a written file is reported by one line starting "OK: ",
// a failure by a line starting "Error: ".
#include <string>
#include <vector>

#include <json/json.h>

namespace qorlogic::parser {

// Records of a parameter description: with a '$' past the first character, parts between '$' split
// at '/'; otherwise fields closed by '/' grouped four to a record (the rest dropped).
std::vector<std::vector<std::wstring>> SplitParamDescription(const std::wstring& description);

// The styled JSON text in code page 936 with CR LF line ends, as the files hold it.
std::string FormatJsonFile(const Json::Value& document);
// Writes the document to path; false when the file cannot be written.
bool SaveJsonFile(const Json::Value& document, const std::string& path);

// Describe mode; false when nothing was written.
bool RunDescribe(const std::wstring& libraryPath, const std::string& jsonPath);
// Run mode against the database host.
bool RunProject(const std::wstring& projectPath, const std::wstring& strategyName, const std::string& jsonPath,
                const std::wstring& host);

// The database password of the parser: core/dbpassword of qorcore.ini beside the program, or the
// installation's password of "root" when that is empty.
std::string DatabasePassword();

int ParserMain(int argc, char** argv);

}  // namespace qorlogic::parser
