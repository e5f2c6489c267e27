// The program's media backend: the module plejer-media.so, found from where
// the program is, in the build tree beside it, once installed in its folder
// under the library folder.

#include "platform/media/format/MediaBackend.h"
#include "platform/media/core/MediaBackendLoader.h"

#include <filesystem>
#include <system_error>

namespace {

MediaBackendLoader& loader()
{
    static MediaBackendLoader instance([] {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::vector<std::string>();
        const std::filesystem::path dir = program.parent_path();
        return std::vector<std::string>{
            (dir / PLEJER_MODULE_FROM_BIN / PLEJER_MODULE_NAME).lexically_normal().string(),
            (dir / PLEJER_MODULE_NAME).string(),
        };
    }());
    return instance;
}

} // namespace

const MediaBackend& mediaBackend()
{
    return loader().get();
}

void prepareMediaBackend()
{
    loader().start();
}

bool mediaBackendLoaded()
{
    return loader().loaded();
}
