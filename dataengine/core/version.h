#pragma once
// Version text the data engine announces in unit01 ("version").
inline constexpr wchar_t kCoreVersion[] = L"2.11.5";
