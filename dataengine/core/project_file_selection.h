#pragma once
// Which project file the data engine runs on. It lives beside the program as qordb.4db (plain) or
// qordb.s3db (encrypted); callers take the qordb.4db result and fall back to the qordb.s3db result
// when it is empty. Both make sure the working folders Temp and DBFileVersion exist beside the
// program. Results are full paths, or empty when no project file is available.
#include <functional>
#include <string>

// The path of qordb.4db. When there is none and building is allowed (qorcore.ini missing, or its
// core/dbbuild is "0"), qordb.4db is first copied from DBFileVersion/demo1.4db. printLog prints and
// logs a line (the console alone when empty).
std::wstring PrepareDBFile4db(const std::function<void(const std::wstring&)>& printLog = {});
// The path of qordb.s3db; never builds one.
std::wstring PrepareDBFileS3db();
