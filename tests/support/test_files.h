// Reading back what a test or a program wrote.
#ifndef VOU_TEST_FILES_H
#define VOU_TEST_FILES_H

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

// The whole content of the file; empty when it cannot be read.
inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace testfiles

#endif
