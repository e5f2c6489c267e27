#pragma once
// The benchmark's table: one row per figure with its reference, target and
// verdict, printed to the terminal and written as Markdown with the
// machine's description and the notes that explain the figures.

#include <string>
#include <vector>

namespace bench {

enum class Verdict { Pass, Fail, Report };   // Report: a figure without a target

struct Row {
    std::string what;
    std::string figure;      // the player's, as a median with its unit
    std::string reference;   // what it is measured against, or "—"
    std::string ratio;       // figure / reference where the target is a ratio
    std::string target;
    Verdict verdict = Verdict::Report;
    std::string detail;      // the runs, spread, shares
};

struct Report {
    std::vector<Row> rows;
    std::vector<std::string> notes;
    void add(Row row);
    void print() const;
    void writeMarkdown(const std::string& path, double elapsedSeconds) const;
};

std::string machineDescription();
double median(std::vector<double> v);
std::string fixed(double v, int decimals);
// "12.3 (11.9–13.0)": the median and the range of the runs.
std::string medianRange(const std::vector<double>& v, int decimals);

}
