/*
 * Collects result rows and shows them twice: as an aligned table on the terminal and as a Markdown
 * file that adds the machine, the details of the runs and the notes. Rows appear in the order of
 * the add calls, and neither output changes them. The free functions below turn the raw values of
 * several runs into the text that goes into the cells.
 */
#include "bench/Report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

std::string verdictText(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "FAIL";
    case Verdict::Report: return "report";
    }
    return "";
}

// Finds the first line that begins with the key and returns what follows its first ':' or '=',
// without leading blanks and the quotes around it: PRETTY_NAME="Some OS 1" gives Some OS 1. A file
// that cannot be opened, or has no such line, gives "unknown".
std::string firstLineWith(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0) {
            const size_t colon = line.find_first_of(":=");
            std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t\""));
            while (!v.empty() && (v.back() == '"' || v.back() == ' '))
                v.pop_back();
            return v;
        }
    return "unknown";
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

} // namespace

void Report::add(Row row)
{
    rows.push_back(std::move(row));
}

void Report::print() const
{
    // The starting widths leave room for the headings when the cells below are shorter or there
    // are no rows.
    size_t w[6] = {4, 6, 9, 5, 6, 7};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.what.size());
        w[1] = std::max(w[1], r.figure.size());
        w[2] = std::max(w[2], r.reference.size());
        w[3] = std::max(w[3], r.ratio.size());
        w[4] = std::max(w[4], r.target.size());
    }
    // The cap keeps one long text from widening its whole column. Cells beyond 48 are not cut;
    // they push the rest of their own line to the right.
    for (size_t& x : w)
        x = std::min<size_t>(x, 48);
    auto cell = [](const std::string& s, size_t width) {
        std::string c = s;
        // Pad by characters, not bytes (the table has a few multi-byte signs).
        size_t chars = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "—" is 3 bytes but
        // 1 character, so at width 5 it gets 4 spaces.
        for (unsigned char ch : s)
            chars += (ch & 0xC0) != 0x80;
        return c + std::string(width > chars ? width - chars : 0, ' ');
    };
    std::ostringstream out;
    out << cell("row", w[0]) << " | " << cell("plejer", w[1]) << " | " << cell("reference", w[2]) << " | "
        << cell("ratio", w[3]) << " | " << cell("target", w[4]) << " | verdict\n";
    out << std::string(w[0] + w[1] + w[2] + w[3] + w[4] + 24, '-') << "\n";
    for (const Row& r : rows)
        out << cell(r.what, w[0]) << " | " << cell(r.figure, w[1]) << " | " << cell(r.reference, w[2]) << " | "
            << cell(r.ratio, w[3]) << " | " << cell(r.target, w[4]) << " | " << verdictText(r.verdict) << "\n";
    std::cout << "\n" << out.str() << std::flush;
}

void Report::writeMarkdown(const std::string& path, double elapsed) const
{
    std::ofstream out(path);
    out << "# Benchmark results\n\n";
    out << "Written by `make bench` (bench/main.cpp); every figure is the median of the runs, "
           "measured in the same run as its reference. Machine: " << machineDescription() << ". "
        << "The whole run took " << fixed(elapsed / 60, 1) << " minutes.\n\n";
    out << "| Row | plejer | Reference | Ratio | Target | Verdict |\n|---|---|---|---|---|---|\n";
    for (const Row& r : rows)
        out << "| " << r.what << " | " << r.figure << " | " << r.reference << " | " << r.ratio << " | " << r.target
            << " | " << (r.verdict == Verdict::Fail ? "**FAIL**" : verdictText(r.verdict)) << " |\n";
    out << "\n## Runs\n\n";
    // Rows without detail are left out of this list; they still stand in the table above.
    for (const Row& r : rows)
        if (!r.detail.empty())
            out << "- **" << r.what << "**: " << r.detail << "\n";
    if (!notes.empty()) {
        out << "\n## Notes\n\n";
        for (const std::string& n : notes)
            out << n << "\n\n";
    }
}

std::string machineDescription()
{
    utsname u {};
    uname(&u);
    std::ostringstream s;
    // Pages times page size is worked out before the shift, which divides by 2^30 and rounds down:
    // 4,000,000 pages of 4096 bytes are 15.26 GiB and print as 15.
    s << firstLineWith("/proc/cpuinfo", "model name") << ", " << std::thread::hardware_concurrency()
      << " logical CPUs, " << (sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGE_SIZE) >> 30) << " GiB; Linux "
      << u.release << "; " << firstLineWith("/etc/os-release", "PRETTY_NAME") << " (Debian "
      << fileText("/etc/debian_version") << ")";
    return s.str();
}

// Takes a copy because it sorts, so the caller's order of runs stays. {3, 1, 2} gives 2; an even
// count averages the middle two, so {4, 1, 3, 2} gives 2.5. Empty input gives 0, which looks like
// a measured value, so callers check for it first where that matters.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fixed(double v, int decimals)
{
    // A new stream for each call keeps the format settings from leaking into other output.
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << v;
    return s.str();
}

std::string medianRange(const std::vector<double>& v, int decimals)
{
    // Must come before minmax_element, whose results cannot be dereferenced for an empty vector.
    if (v.empty())
        return "n/a";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fixed(median(v), decimals) + " (" + fixed(*lo, decimals) + "–" + fixed(*hi, decimals) + ")";
}

}
