// A scratch directory for one test: /tmp/<prefix>-XXXXXX, made when the
// object is and removed with all it holds when it goes.
#ifndef VOU_TEST_SCRATCH_H
#define VOU_TEST_SCRATCH_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testscratch {

class ScratchDir {
public:
    // Throws when the directory cannot be made: a fixture holding one then
    // fails its test before the body runs.
    explicit ScratchDir(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        }
        path_ = tmpl;
    }
    ~ScratchDir()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        // A test may leave a subdirectory without access rights: give them
        // back before the walk goes inside (links are not followed).
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
            std::error_code ignored;
            if (it->symlink_status(ignored).type() == fs::file_type::directory) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        ec.clear();
        fs::remove_all(path_, ec);
        if (ec) {
            ADD_FAILURE() << "remove " << path_ << ": " << ec.message();
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Path() const { return path_; }
    std::string Path(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testscratch

#endif
