// plejer_bench: measures the player against its targets and references and
// writes the table (see bench/RESULTS.md).
//
//   plejer_bench --plejer build/app/plejer --reference build/bench/plejer_reference_window
//                --cache build/bench-cache --out bench/RESULTS.md [--runs 5] [--only cost,response,...]
//
// Every figure is the median of --runs runs (at least 5), each taken side by
// side with its reference. The benchmark starts its own PulseAudio servers
// (null sink) and Xvfb servers and ends them.

#include "bench/Fixtures.h"
#include "bench/Measure.h"
#include "bench/Report.h"
#include "bench/Rows.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

int main(int argc, char** argv)
{
    std::string plejer = "build/app/plejer", reference = "build/bench/plejer_reference_window";
    std::string cache = "build/bench-cache", out = "bench/RESULTS.md";
    std::set<std::string> only;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--plejer")
            plejer = value;
        else if (key == "--reference")
            reference = value;
        else if (key == "--cache")
            cache = value;
        else if (key == "--out")
            out = value;
        else if (key == "--runs")
            runs = std::max(5, std::atoi(value.c_str()));
        else if (key == "--only") {
            std::stringstream s(value);
            for (std::string part; std::getline(s, part, ',');)
                only.insert(part);
        } else {
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const double started = bench::now();
    auto wanted = [&](const std::string& group) { return only.empty() || only.count(group); };
    try {
        plejer = std::filesystem::absolute(plejer);
        reference = std::filesystem::absolute(reference);
        const std::string plain = std::filesystem::path(reference).replace_filename("plejer_plain_window");
        cache = std::filesystem::absolute(cache);
        std::cout << "making the audio files in " << cache << " (once; the 10-hour MP3 and the 2 GB WAV take a while) ..."
                  << std::endl;
        const bench::Fixtures files(cache, wanted("open"));
        bench::Report report;
        const bench::Context c {plejer, reference, plain, &files, runs, &report};
        struct Group {
            const char* name;
            void (*run)(const bench::Context&);
        };
        for (const Group& g : {Group{"cost", bench::costRows}, Group{"response", bench::responsivenessRows},
                               Group{"trackchange", bench::trackChangeRows}, Group{"open", bench::openRows}, Group{"hang", bench::hangRows},
                               Group{"memory", bench::memoryRows}, Group{"startup", bench::startupRows},
                               Group{"pipewire-cost", bench::pipewireCostRows},
                               Group{"pipewire-response", bench::pipewireResponsivenessRows},
                               Group{"pipewire-trackchange", bench::pipewireTrackChangeRows},
                               Group{"pipewire-switch", bench::pipewireSwitchRows},
                               Group{"pipewire-callback", bench::pipewireCallbackRows}}) {
            if (!wanted(g.name))
                continue;
            try {
                g.run(c);
            } catch (const std::exception& e) {
                report.add({std::string(g.name) + " rows", "n/a", "", "", "", bench::Verdict::Fail,
                            std::string("the measurement failed: ") + e.what()});
            }
        }
        report.print();
        report.writeMarkdown(out, bench::now() - started);
        std::cout << "\nwritten to " << out << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "plejer_bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
