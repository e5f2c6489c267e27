/*
 * Makes a uniquely named folder with mkdtemp and removes its whole tree on destruction, ignoring
 * any error there.
 */
#include "tests/support/ScratchDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

ScratchDir::ScratchDir(const std::string& prefix, const std::string& parent)
{
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so the pattern must be writable.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder in " + parent + ": " + std::strerror(errno));
    m_dir = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

}
