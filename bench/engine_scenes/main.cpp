/* Quality of every engine on the generated scenes beside speexdsp:
 *     engine_scenes <scene root> [results.csv]
 * The root holds <nmic>/<scene>/ directories (make_scene.py --set long).
 * Prints one Markdown table per array and scene kind and writes a CSV row
 * per array, scene and engine. */
#include <dirent.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/engine_scenes/scene_engines.h"

using namespace yspquality;

namespace {

// One engine's scores on one scene. The tables find a row by its scene name, so the name must
// match the one listed for the kind.
struct Row {
    std::string scene;
    Scores score;
};

// Lists the entries whose names do not start with a dot, files included, sorted because readdir
// promises no order. A directory that cannot be opened gives an empty list, so the caller's loop
// simply does nothing.
std::vector<std::string> subdirs(const std::string &path)
{
    std::vector<std::string> v;
    DIR *d = opendir(path.c_str());
    if (!d) return v;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// NaN stands for a score that does not exist and prints as a dash. The format must take exactly
// one double.
std::string cell(double v, const char *fmt = "%.1f")
{
    if (std::isnan(v)) return "—";
    char b[32];
    snprintf(b, sizeof b, fmt, v);
    return b;
}

/* Scene kinds in table order, with the scenes of each. */
const char *const kKinds[] = {"fe", "ne", "dt", "doa"};

// Prints the header first and then one line per engine. The two halves branch on kind in the same
// way and must add the same columns in the same order, or the cells slip under the wrong headings.
// The row map is not const because looking up an engine without results inserts an empty list.
void print_table(int nmic, const std::string &kind, const std::vector<std::string> &scenes,
                 const std::vector<std::string> &engines, const std::map<std::string, bool> &localisers,
                 std::map<std::string, std::vector<Row>> &rows)
{
    printf("\n### %d microphones, %s scenes\n\n", nmic, kind.c_str());
    std::string head = "| engine |", rule = "|---|";
    // Extends the heading and the rule together, so their column counts cannot drift apart.
    auto col = [&](const std::string &h) {
        head += " " + h + " |";
        rule += "---:|";
    };
    if (kind == "doa") {
        col("mean median err (deg)");
        col("worst median (deg)");
        col("mean share ≤10°");
        col("SI-SDR gain (dB)");
    } else {
        for (const std::string &sc : scenes) {
            if (kind == "fe") {
                col(sc + " ERLE (dB)");
                col(sc + " seg. median");
            } else if (kind == "ne") {
                col(sc + " SI-SDR gain (dB)");
                col(sc + " at best lag");
                col(sc + " talker kept (dB)");
                col(sc + " noise re talker (dB)");
            } else {
                col("ERLE far alone (dB)");
                col("SI-SDR gain near alone");
                col("SI-SDR gain double talk");
                col("talker kept double talk (dB)");
            }
        }
    }
    col("CPU s / audio s");
    printf("%s\n%s\n", head.c_str(), rule.c_str());
    for (const std::string &en : engines) {
        const std::vector<Row> &rs = rows[en];
        std::string line = "| " + en + " |";
        auto put = [&](const std::string &v) { line += " " + v + " |"; };
        // No rows means that the engine applied to none of these scenes or that its runs failed.
        // The line is kept, so each table lists the same engines.
        if (rs.empty()) {
            line += " not run on these scenes |";
            printf("%s\n", line.c_str());
            continue;
        }
        // Averaged over the scenes this engine completed, not over all scenes of the kind.
        double cpu = 0;
        for (const Row &r : rs) cpu += r.score.cpu_per_s;
        cpu /= (double)rs.size();
        if (kind == "doa") {
            // Direction scenes are summarised over all rows instead of getting columns per scene.
            // One NaN among the scores turns the mean into NaN, which cell() shows as a dash.
            double mean = 0, worst = 0, share = 0, gain = 0;
            for (const Row &r : rs) {
                mean += r.score.dir.median;
                worst = std::max(worst, r.score.dir.median);
                share += r.score.dir.share;
                gain += r.score.sisdr;
            }
            const double n = (double)rs.size();
            // Engines that do not localise get dashes for the direction columns, but their SI-SDR
            // gain is still shown.
            const bool has = localisers.count(en) > 0;
            put(has ? cell(mean / n) : "—");
            put(has ? cell(worst) : "—");
            put(has ? cell(share / n, "%.2f") : "—");
            put(cell(gain / n));
        } else {
            for (const std::string &sc : scenes) {
                // Looked up by name rather than by position, because an engine may lack some
                // scenes. A missing row prints n/a, which keeps it apart from the dash of a score
                // that is NaN.
                auto it = std::find_if(rs.begin(), rs.end(), [&](const Row &r) { return r.scene == sc; });
                const Scores *s = it == rs.end() ? nullptr : &it->score;
                if (kind == "fe") {
                    put(s ? cell(s->erle) : "n/a");
                    put(s ? cell(s->erle_seg) : "n/a");
                } else if (kind == "ne") {
                    put(s ? cell(s->sisdr) : "n/a");
                    put(s ? cell(s->sisdr_lag) : "n/a");
                    put(s ? cell(s->talker) : "n/a");
                    put(s ? cell(s->noise) : "n/a");
                } else {
                    put(s ? cell(s->erle) : "n/a");
                    put(s ? cell(s->sisdr) : "n/a");
                    put(s ? cell(s->sisdr_dt) : "n/a");
                    put(s ? cell(s->talker_dt) : "n/a");
                }
            }
        }
        put(cell(cpu, "%.3f"));
        printf("%s\n", line.c_str());
    }
}

} // namespace

// Walks the arrays, then the scenes of each, runs each engine that applies and collects the scores
// by kind; the tables of an array follow once its scenes are done. Exit status is 2 for wrong
// usage, 1 if the CSV cannot be opened or anything failed, and 0 otherwise.
int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <scene root> [results.csv]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // Opened before any engine runs, so a bad path ends the program at once instead of after the
    // work.
    FILE *csv = argc > 2 ? fopen(argv[2], "w") : nullptr;
    if (argc > 2 && !csv) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    if (csv)
        fprintf(csv, "nmic,scene,engine,t20,out_len,expected_len,lag,erle,erle_seg,sisdr_gain,sisdr_gain_lag,"
                     "sisdr_gain_dt,talker_db,talker_dt_db,noise_db,dir_median,dir_share,dir_reports,cpu_per_s\n");
    printf("Engines that steer are steered to the scene's true talker azimuth (60 degrees without a talker);\n"
           "speexdsp gets no such help. Informative models (band SNR against a fixed floor) drive the masks\n"
           "where a beam or a localiser needs one, constant models stand in elsewhere: the figures describe the\n"
           "algorithmic set-ups. Output compared at each engine's nominal latency; SI-SDR also at the lag of\n"
           "best correlation with microphone 0 (within one frame); the talker kept is the level of its share.\n");
    // Counts scenes that did not load and engine runs that failed. Neither stops the run, but both
    // show in the exit status.
    int failures = 0;
    for (const std::string &m : subdirs(root)) {
        // The number serves as a label in the tables, messages and CSV; scene paths use the
        // directory name itself.
        const int nmic = atoi(m.c_str());
        // These collections live for one array only, so results of different microphone counts
        // never share a table.
        std::map<std::string, std::map<std::string, std::vector<Row>>> by_kind; // kind -> engine -> rows
        std::map<std::string, std::vector<std::string>> kind_scenes;
        std::vector<std::string> engines;
        std::map<std::string, bool> localisers;
        for (const std::string &sc : subdirs(root + "/" + m)) {
            SceneFile s;
            if (!load_scene(root + "/" + m + "/" + sc, s)) {
                fprintf(stderr, "%s/%s: not a scene\n", m.c_str(), sc.c_str());
                ++failures;
                continue;
            }
            // Noted before any engine runs, so a scene keeps its columns even if every engine
            // fails on it.
            kind_scenes[s.kind].push_back(s.name);
            std::vector<EngineSetup> su = setups(s);
            // The order of the table lines and the localiser marks come from the first scene that
            // loads. The tables therefore rely on setups() giving the same names for every scene
            // of the array.
            if (engines.empty())
                for (const EngineSetup &x : su) {
                    engines.push_back(x.name);
                    // Only true is ever stored, so the table tests for presence of the name and
                    // not for the value.
                    if (x.localiser) localisers[x.name] = true;
                }
            for (const EngineSetup &x : su) {
                // Not a failure: the scene is left out of this engine's rows and the exit status
                // is unaffected.
                if (!applies(x, s)) continue;
                Run r = run_in_child(x, s);
                if (!r.ok) {
                    fprintf(stderr, "%s on %d/%s failed\n", x.name.c_str(), nmic, s.name.c_str());
                    ++failures;
                    continue;
                }
                Scores c = evaluate(x, s, r);
                // Filed under the same s.name that kind_scenes received, which is what print_table
                // searches for.
                by_kind[s.kind][x.name].push_back({s.name, c});
                if (csv)
                    fprintf(csv,
                            "%d,%s,%s,%.3f,%d,%d,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.1f,%.3f,%d,%.4f\n", nmic,
                            s.name.c_str(), x.name.c_str(), s.t20, c.out_len, c.expected_len, c.lag, c.erle, c.erle_seg,
                            c.sisdr, c.sisdr_lag, c.sisdr_dt, c.talker, c.talker_dt, c.noise, c.dir.median, c.dir.share,
                            c.dir.reports, c.cpu_per_s);
            }
            // Progress and errors go to stderr, which leaves stdout as clean Markdown for
            // redirecting.
            fprintf(stderr, "%d/%s done\n", nmic, s.name.c_str());
        }
        // ne_snr5 before ne_snr10.
        for (auto &ks : kind_scenes)
            std::sort(ks.second.begin(), ks.second.end(), [](const std::string &a, const std::string &b) {
                // Shorter names come first: ne_snr5 has 7 characters and ne_snr10 has 8. Plain
                // string order would put the 1 of 10 ahead of the 5.
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
        // Walking kKinds fixes the order of the tables. A scene of a kind not listed there still
        // gets its CSV rows but no table.
        for (const char *k : kKinds)
            if (kind_scenes.count(k)) print_table(nmic, k, kind_scenes[k], engines, localisers, by_kind[k]);
    }
    if (csv) fclose(csv);
    return failures ? 1 : 0;
}
