// Writes every row of the hostile corpus and of the real-world files into a
// folder, one file per row named after it: the fuzz target's seed corpus,
// which so holds a file for every decoder.

#include "tests/support/HostileCorpus.h"
#include "tests/support/RealWorldFiles.h"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        for (const fixtures::CorpusRow& row : fixtures::hostileCorpus())
            row.make(std::string(argv[1]) + "/" + row.name);
        for (const fixtures::RealWorldRow& row : fixtures::realWorldFiles()) {
            // The tools go by the name's extension.
            const std::string made = std::string(argv[1]) + "/" + row.name + " " + row.fileName;
            row.make(made);
            std::filesystem::rename(made, std::string(argv[1]) + "/" + row.name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
