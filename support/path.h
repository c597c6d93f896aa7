#pragma once
// Path helpers shared by the station. Paths are UTF-8 with '/' as separator; where the
// station's rules talk about turning separators around and appending one, '/' is the
// separator that is appended and '\' the one that is turned into it.

#include <string>
#include <string_view>

// Directory of the running executable, up to and including its last '/'. Empty when the
// executable's path cannot be read or has no '/'.
std::string GetModuleDir();

// 0 when `path` does not exist, 2 when it is a directory, 1 for any other file.
int GetPathKind(std::string_view path);

// Every '\' turned into '/', then one '/' appended when the text is not empty and does
// not end with one.
std::string NormalizeDir(std::string_view path);
