#pragma once
// A fresh folder for one test or benchmark run, removed with everything in it
// on destruction.

#include <string>

namespace testing_support {

class ScratchDir {
public:
    // Makes <parent>/<prefix>-XXXXXX; throws std::runtime_error when it cannot.
    explicit ScratchDir(const std::string& prefix = "plejer-test", const std::string& parent = "/tmp");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The folder itself.
    const std::string& dir() const { return m_dir; }
    // The full path of `name` inside the folder.
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::string operator/(const std::string& name) const { return path(name); }

private:
    std::string m_dir;
};

}
