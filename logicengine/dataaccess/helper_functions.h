#pragma once
// Small free functions of the logic engine. Stateless; safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace qorlogic {

// File name of the running program with ".exe", as the system names its programs ("qorlogic.exe",
// "qorlogic03.exe").
std::wstring GetExeFileName();
// The same name under the runtime's word for it.
inline std::wstring GetProgramFileName() { return GetExeFileName(); }

// True when any listed text occurs anywhere in name (plain, case-sensitive search); the first match
// ends the test. An empty list gives false; an empty text in the list matches every name.
bool MatchesAnyPrefix(const std::wstring& name, const std::vector<std::wstring>& prefixes);

// Renames the file (either separator accepted); true when the rename succeeded.
bool RenameFile(const std::wstring& oldPath, const std::wstring& newPath);

// An optional leading '-', then only digits and at most one '.' that neither starts nor ends the rest.
bool IsNumberText(const std::wstring& text);

// out is emptied, then gets each ':'-separated piece (empty pieces skipped) read as a decimal
// integer (leading digits only, 0 when there are none).
void SplitToIntegers(const std::string& text, std::vector<int>& out);

// A text usable as one file name inside a folder: '/', '\\' and NUL become '_', so a name taken
// from a strategy or a point never reaches outside its folder.
std::wstring SafeFileName(std::wstring_view name);

// Appends "time<TAB>tag<TAB>content\r\n" (code page 936) to <program folder>/log/oprecord-Y-MM-DD/
// <fileName>.txt, today's folder created when missing. Opens and closes the file on every call; no
// lock of its own. False when the folder or the file cannot be written.
bool WriteOperationRecordFile(const std::wstring& tag, const std::wstring& timeText, const std::wstring& fileName,
                              const std::wstring& content);

}  // namespace qorlogic
