#ifndef BENCH_ENGINE_SCENES_SCENE_METRICS_H
#define BENCH_ENGINE_SCENES_SCENE_METRICS_H
/* Quality measures of an engine output against a scene's truth, all in
 * double precision. An output sample out[n + lag] answers input sample n. */
#include <math.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace yspquality {

using Spans = std::vector<std::pair<int, int>>; /* sample intervals [a, b) */

/* Scale-invariant SDR of est against ref over the spans, est read lag
 * samples later; spans running past either signal are cut. */
inline double si_sdr(const std::vector<double> &est, const std::vector<double> &ref, const Spans &spans, int lag)
{
    double er = 0, rr = 0, ee = 0;
    for (auto s : spans)
        for (int n = std::max(s.first, -lag); n < s.second && n < (int)ref.size() && n + lag < (int)est.size(); ++n) {
            const double e = est[(size_t)(n + lag)], r = ref[(size_t)n];
            er += e * r;
            rr += r * r;
            ee += e * e;
        }
    if (rr <= 0) return NAN;
    const double a = er / rr;
    const double target = a * a * rr, noise = ee - 2 * a * er + a * a * rr;
    return 10 * log10(target / std::max(noise, 1e-300));
}

/* The level of ref's share of est (lag samples later) against ref itself,
 * in dB: 20 log10 of the projection's scale, -inf for an output with none
 * of ref in it (silence) or ref inverted. */
inline double kept_level(const std::vector<double> &est, const std::vector<double> &ref, const Spans &spans, int lag)
{
    double er = 0, rr = 0;
    for (auto s : spans)
        for (int n = std::max(s.first, -lag); n < s.second && n < (int)ref.size() && n + lag < (int)est.size(); ++n) {
            er += est[(size_t)(n + lag)] * ref[(size_t)n];
            rr += ref[(size_t)n] * ref[(size_t)n];
        }
    if (rr <= 0) return NAN;
    return er > 0 ? 20 * log10(er / rr) : -INFINITY;
}

/* Energy of mic over energy of out (lag samples later) on the spans. */
inline double erle(const std::vector<double> &mic, const std::vector<double> &out, const Spans &spans, int lag)
{
    double em = 0, eo = 0;
    for (auto s : spans)
        for (int n = std::max(s.first, -lag); n < s.second && n < (int)mic.size() && n + lag < (int)out.size(); ++n) {
            em += mic[(size_t)n] * mic[(size_t)n];
            eo += out[(size_t)(n + lag)] * out[(size_t)(n + lag)];
        }
    if (em <= 0) return NAN;
    return 10 * log10(em / std::max(eo, 1e-300));
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

/* The median of the ERLE of whole seg-sample pieces of every span. */
inline double segmental_erle(const std::vector<double> &mic, const std::vector<double> &out, const Spans &spans,
                             int lag, int seg)
{
    std::vector<double> v;
    for (auto s : spans)
        for (int a = s.first; a + seg <= s.second; a += seg) {
            const double e = erle(mic, out, {{a, a + seg}}, lag);
            if (!std::isnan(e)) v.push_back(e);
        }
    return median(v);
}

/* The lag in -range ... range at which out correlates best with mic
 * (normalised by out's energy over the overlap); the smaller lag on ties.
 * Only mic samples [start, end) take part. */
inline int best_lag(const std::vector<double> &mic, const std::vector<double> &out, int range, int start = 0,
                    int end = 1 << 30)
{
    int best = 0;
    double best_c = -INFINITY;
    const int stop = std::min(end, (int)mic.size());
    for (int l = -range; l <= range; ++l) {
        double c = 0, eo = 0;
        for (int n = std::max(start, -l); n < stop && n + l < (int)out.size(); ++n) {
            c += mic[(size_t)n] * out[(size_t)(n + l)];
            eo += out[(size_t)(n + l)] * out[(size_t)(n + l)];
        }
        if (eo <= 0) continue;
        c /= sqrt(eo);
        if (c > best_c) {
            best_c = c;
            best = l;
        }
    }
    return best;
}

/* Azimuth error wrapped to 0 ... 180 degrees. */
inline double wrap_error(double a, double truth)
{
    double d = fmod(fabs(a - truth), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

/* Per scene: the median error of the first item of every report and the
 * share of reports within 10 degrees; a scene without reports is missed
 * (median 180, share 0). */
struct DirScore {
    double median = 180, share = 0;
    int reports = 0;
};

inline DirScore direction_score(const std::vector<int> &azimuths, double truth)
{
    DirScore d;
    d.reports = (int)azimuths.size();
    if (azimuths.empty()) return d;
    std::vector<double> err;
    int near = 0;
    for (int a : azimuths) {
        err.push_back(wrap_error(a, truth));
        near += err.back() <= 10.0;
    }
    d.median = median(err);
    d.share = (double)near / (double)azimuths.size();
    return d;
}

/* The parts of spans inside (keep) or outside (!keep) the other spans. */
inline Spans intersect(const Spans &spans, const Spans &other, bool keep)
{
    Spans out;
    for (auto s : spans) {
        std::vector<std::pair<int, int>> cut = {s};
        if (keep) {
            cut.clear();
            for (auto o : other) {
                const int a = std::max(s.first, o.first), b = std::min(s.second, o.second);
                if (b > a) cut.push_back({a, b});
            }
        } else {
            for (auto o : other) {
                std::vector<std::pair<int, int>> next;
                for (auto c : cut) {
                    if (o.second <= c.first || o.first >= c.second) {
                        next.push_back(c);
                        continue;
                    }
                    if (o.first > c.first) next.push_back({c.first, o.first});
                    if (o.second < c.second) next.push_back({o.second, c.second});
                }
                cut = next;
            }
        }
        out.insert(out.end(), cut.begin(), cut.end());
    }
    return out;
}

/* Spans from sample `from` on. */
inline Spans from(const Spans &spans, int start)
{
    return intersect(spans, {{start, 1 << 30}}, true);
}

} // namespace yspquality

#endif
