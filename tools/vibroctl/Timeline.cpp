/*
 * Draws a Hapset as one SVG document string, with a row per tactor and time running across. The
 * rows show ramps, pulses, and gain and frequency settings, plus, when the layout gives them, the
 * moments packets were written and answered. DrawTimeline works in two passes. The first walks the
 * marks and actions to find the time span and row count and fills a GainTrack from gain actions
 * and gain ramps. The second emits elements in painting order: segments and grid behind, wire
 * marks on top. Gradients and the hatch pattern are collected in a string while their users are
 * written, then emitted in one defs block at the end.
 */
#include "Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace vibroctl {
namespace {

// Layout in SVG user units: the plot spans kLeft to kLeft + kPlotWidth, and row n starts at kTop +
// (n - 1) * kRowHeight.
constexpr double kLeft = 150;
constexpr double kPlotWidth = 860;
constexpr double kRight = 30;
constexpr double kTop = 74;
constexpr double kRowHeight = 32;
constexpr double kPulseTop = 4;      // pulse bars: the upper part of a row
constexpr double kPulseHeight = 17;
constexpr double kRampTop = 23;      // ramps: a thin band under the pulses
constexpr double kRampHeight = 6;
// Gain is drawn in kGainColour and frequency in kFreqColour throughout, with the value carried by
// opacity rather than by hue.
const char* const kGainColour = "#1d4ed8";
const char* const kFreqColour = "#c2410c";
const char* const kAckColour = "#15803d";
const char* const kRefusalColour = "#dc2626";
const char* const kWrittenColour = "#6b7280";
// kBandTop is 58, so the 14-unit band ends two units above the first row at 74.
constexpr double kBandTop = kTop - 16;  // the band of packets, above the first row
constexpr double kBandHeight = 14;

// Escapes the characters that would break SVG text or a double-quoted attribute; single quotes
// pass through, as every attribute here is double-quoted.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One decimal for coordinates and sizes: 12.345 prints "12.3".
std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Milliseconds to the microsecond, for the moments on the wire.
std::string Micro(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

// A value as a label shows it: no decimals on whole numbers.
std::string Label(double value) {
    char text[32];
    // %g keeps six significant digits, so 2.5 prints "2.5" and 128 prints "128", but 1234567
    // prints "1.23457e+06".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A missing data field reads as 0, so a pulse without a length draws as a minimum-width bar.
double DataAt(const HapsetAction& action, size_t index) {
    return index < action.data.size() ? action.data[index] : 0.0;
}

// How bright a gain shows: faint for 1, full for 255.
double GainOpacity(double gain) {
    // Gains are clamped to 1..255 and mapped linearly onto about 0.18..1; 128 gives about 0.59.
    return 0.18 + 0.82 * std::clamp(gain, 1.0, 255.0) / 255.0;
}

// Frequencies are clamped to 300..3500 Hz and mapped linearly onto 0.18..1: 300 Hz gives 0.18,
// 1900 Hz 0.59 and 3500 Hz 1.
double FreqOpacity(double hertz) {
    return 0.18 + 0.82 * (std::clamp(hertz, 300.0, 3500.0) - 300.0) / 3200.0;
}

// A round step for the time axis that gives at most ten intervals.
double TickStep(double totalMs) {
    // Tries 1, 2, 5, 10, 20, 50, 100 and so on, and returns the first step that fits. 100 ms gives
    // 10 (ten intervals), and 730 ms gives 100 (7.3 intervals).
    for (double magnitude = 1;; magnitude *= 10) {
        for (double factor : {1.0, 2.0, 5.0}) {
            if (totalMs / (magnitude * factor) <= 10)
                return magnitude * factor;
        }
    }
}

// The gain of each tactor over time, from the Hapset's gain actions and gain ramps.
class GainTrack {
  public:
    // A set is an event whose start and end coincide, so At treats it as already finished and
    // takes its value.
    void Set(int tactor, double atMs, double gain) { m_events[tactor].push_back({atMs, atMs, gain, gain}); }
    void Ramp(int tactor, double atMs, double lengthMs, double from, double to) {
        m_events[tactor].push_back({atMs, atMs + lengthMs, from, to});
    }
    // The gain in effect at atMs, or -1 when the Hapset has set none by then. Events at the
    // same moment as a pulse apply to it, as the controller runs them in order.
    double At(int tactor, double atMs) const {
        auto found = m_events.find(tactor);
        if (found == m_events.end())
            return -1;
        double gain = -1;
        // Events are visited in insertion order, which is the order of the Hapset's actions, and
        // each one that has started overwrites gain. So the last-inserted started event wins, not
        // the one that started latest. A ramp over 10..30 ms from 0 to 200 gives 50 at 15 ms and
        // 200 from 30 ms on. A zero-length ramp takes its end value without dividing by zero.
        for (const Event& event : found->second) {
            if (event.startMs > atMs)
                continue;
            if (atMs >= event.endMs || event.endMs <= event.startMs)
                gain = event.to;
            else
                gain = event.from + (event.to - event.from) * (atMs - event.startMs) /
                                        (event.endMs - event.startMs);
        }
        return gain;
    }

  private:
    // A span from startMs to endMs whose gain goes from from to to; a set has equal bounds and
    // equal values.
    struct Event {
        double startMs, endMs, from, to;
    };
    // Events per tactor number; a tactor absent from the map reads as unset.
    std::map<int, std::vector<Event>> m_events;
};

// The figure of a mark at x: top is where a written tick or an acknowledgement's head starts,
// middle the centre of a refusal's cross; rowHeight > 0 runs an acknowledgement's tick down a row.
std::string MarkFigure(TimelineMark::Kind kind, double x, double top, double middle,
                       double rowHeight) {
    switch (kind) {
        // A short vertical stroke from two units under top down to the band's bottom edge.
        case TimelineMark::kWritten:
            return "<line x1=\"" + Fixed(x) + "\" y1=\"" + Fixed(top + 2) + "\" x2=\"" + Fixed(x) +
                   "\" y2=\"" + Fixed(top + kBandHeight) + "\" stroke=\"" + kWrittenColour +
                   "\" stroke-width=\"1.5\"/>";
        case TimelineMark::kAcknowledged: {
            // A tick down the whole row, headed by a triangle, so that it shows over a bar.
            std::string out;
            if (rowHeight > 0)
                out += "<line x1=\"" + Fixed(x) + "\" y1=\"" + Fixed(top + 1) + "\" x2=\"" +
                       Fixed(x) + "\" y2=\"" + Fixed(top + rowHeight - 1) + "\" stroke=\"" +
                       kAckColour + "\" stroke-width=\"1.5\"/>";
            // The head is a downward triangle 8 units wide and 7 high whose top edge lies on top.
            return out + "<path d=\"M" + Fixed(x - 4) + " " + Fixed(top) + " h8 l-4 7 z\" fill=\"" +
                   kAckColour + "\"/>";
        }
        case TimelineMark::kRefused:
            // A 10-unit cross centred on (x, middle).
            return "<path d=\"M" + Fixed(x - 5) + " " + Fixed(middle - 5) + " l10 10 M" +
                   Fixed(x + 5) + " " + Fixed(middle - 5) + " l-10 10\" stroke=\"" +
                   kRefusalColour + "\" stroke-width=\"2.5\" stroke-linecap=\"round\"/>";
    }
    // Reached only for a kind outside the three cases, which then draws nothing.
    return "";
}

// A mark on a tactor's row whose top is rowTop, or on the band of packets for tactor 0.
std::string MarkSvg(const TimelineMark& mark, double x, double rowTop) {
    // Indexed by mark.kind, so this order must follow TimelineMark::Kind: written, acknowledged,
    // refused.
    static const char* const kClasses[] = {"written", "ack", "refusal"};
    const bool band = mark.tactor == 0;
    std::string out = std::string("<g class=\"") + kClasses[mark.kind] + "\" data-tactor=\"" +
                      std::to_string(mark.tactor) + "\" data-at-ms=\"" + Micro(mark.atMs) +
                      "\"><title>" + Escape(mark.title) + "</title>";
    // Band marks sit in the packet band with no row tick. Row marks centre a refusal on the pulse
    // bar and run an acknowledgement down the whole row.
    if (band)
        out += MarkFigure(mark.kind, x, kBandTop, kBandTop + kBandHeight / 2, 0);
    else
        out += MarkFigure(mark.kind, x, rowTop, rowTop + kPulseTop + kPulseHeight / 2, kRowHeight);
    return out + "</g>";
}

// Collects the document line by line; Text returns it all at the end.
class Svg {
  public:
    void Line(const std::string& text) { m_text += text + "\n"; }
    const std::string& Text() const { return m_text; }

  private:
    std::string m_text;
};

}  // namespace

// Action start times are in time-factor units and are multiplied by hapset.timeFactor to get
// milliseconds. Lengths in action data are added to them as milliseconds.
std::string DrawTimeline(const HapsetModel& hapset, const TimelineLayout& layout) {
    const double tf = hapset.timeFactor;
    // At least one row, grown below to the largest tactor any mark, action or segment names.
    int rows = std::max(layout.tactors, 1);
    // At least 100 ms of axis, so that an empty Hapset still gets a scale.
    double totalMs = 100;
    GainTrack gains;
    auto refused = [&](const HapsetAction& action) {
        // The index comes from the action's address in hapset.actions, so the lambda only works on
        // references into that vector. layout.refused runs parallel to it, and a shorter list
        // leaves the remaining actions unrefused.
        const size_t index = static_cast<size_t>(&action - hapset.actions.data());
        return index < layout.refused.size() && layout.refused[index];
    };
    for (const TimelineMark& mark : layout.marks) {
        totalMs = std::max(totalMs, mark.atMs);
        rows = std::max(rows, mark.tactor);
    }
    for (const HapsetAction& action : hapset.actions) {
        double start = action.start * tf;
        // Pulses take their length from data[0] and ramps from data[3]; other actions are single
        // moments.
        double length = action.type == kPulseAction ? DataAt(action, 0)
                        : action.type == kRampAction ? DataAt(action, 3)
                                                     : 0;
        totalMs = std::max(totalMs, start + length);
        for (int location : action.locations) {
            rows = std::max(rows, location);
            // A refused gain never took effect, so later pulses keep the gain before it.
            if (refused(action))
                continue;
            // A gain ramp has kGainRampKind in data[0], its start value in data[1] and its end
            // value in data[2]; frequency ramps leave the gain track alone. The whole track is
            // filled before any pulse is drawn, so At sees every event.
            if (action.type == kGainAction)
                gains.Set(location, start, DataAt(action, 0));
            else if (action.type == kRampAction &&
                     static_cast<int>(DataAt(action, 0)) == kGainRampKind)
                gains.Ramp(location, start, DataAt(action, 3), DataAt(action, 1), DataAt(action, 2));
        }
    }
    // Segments given in the layout replace the Hapset's own.
    const std::vector<std::pair<int, int>>& segments =
        layout.segments.empty() ? hapset.segments : layout.segments;
    for (const auto& segment : segments)
        rows = std::max(rows, segment.second);
    // The cap also hides anything beyond tactor 255, as every drawing loop below skips locations
    // above rows.
    rows = std::min(rows, 255);

    // With totalMs 730 the step is 100 and the axis ends at 800 ms, so the latest moment sits at
    // 730/800 of the plot width.
    const double step = TickStep(totalMs);
    const double endMs = std::ceil(totalMs / step) * step;
    // x maps 0..endMs onto kLeft..kLeft + kPlotWidth; with endMs 800, 400 ms lands at 580.
    auto x = [&](double ms) { return kLeft + ms / endMs * kPlotWidth; };
    auto rowTop = [&](int tactor) { return kTop + (tactor - 1) * kRowHeight; };
    // The 130 units below the rows hold the axis labels and the legend.
    const double plotBottom = kTop + rows * kRowHeight;
    const double width = kLeft + kPlotWidth + kRight;
    const double height = plotBottom + 130;

    Svg svg;
    svg.Line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    svg.Line("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width) + "\" height=\"" +
             Fixed(height) + "\" viewBox=\"0 0 " + Fixed(width) + " " + Fixed(height) +
             "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">");
    svg.Line("<title>" + Escape(hapset.name) + "</title>");
    svg.Line("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>");
    svg.Line("<text x=\"" + Fixed(kLeft) + "\" y=\"30\" font-size=\"18\" font-weight=\"bold\" "
             "fill=\"#111827\">" + Escape(hapset.name) + "</text>");
    // The layout's own facts line replaces the default count of actions, duration and time factor;
    // a subtitle is appended to either one.
    std::string facts = !layout.facts.empty()
                            ? layout.facts
                            : std::to_string(hapset.actions.size()) + " actions, " +
                                  std::to_string(hapset.durationMs) + " ms, time factor " +
                                  std::to_string(hapset.timeFactor) + " ms";
    if (!layout.subtitle.empty())
        facts += "; " + layout.subtitle;
    svg.Line("<text x=\"" + Fixed(kLeft) + "\" y=\"52\" font-size=\"12\" fill=\"#4b5563\">" +
             Escape(facts) + "</text>");

    // Segment bands behind the rows, then the row labels.
    svg.Line("<g class=\"segments\">");
    for (size_t i = 0; i < segments.size(); ++i) {
        // Each band is clipped to rows 1..rows and skipped when nothing of it is left; fills
        // alternate by segment index.
        int first = std::max(segments[i].first, 1);
        int last = std::min(segments[i].second, rows);
        if (last < first)
            continue;
        svg.Line("<rect class=\"segment\" x=\"8\" y=\"" + Fixed(rowTop(first)) + "\" width=\"" +
                 Fixed(width - 16) + "\" height=\"" + Fixed((last - first + 1) * kRowHeight) +
                 "\" fill=\"" + (i % 2 ? "#ffffff" : "#eef2f7") +
                 "\" stroke=\"#cbd5e1\" stroke-width=\"1\"/>");
        svg.Line("<text x=\"14\" y=\"" + Fixed(rowTop(first) + 14) +
                 "\" font-size=\"10\" fill=\"#64748b\">segment " + std::to_string(i + 1) + "</text>");
    }
    svg.Line("</g>");
    svg.Line("<g class=\"rows\" font-size=\"12\" fill=\"#111827\" text-anchor=\"end\">");
    // Every row gets a label, including rows that no action uses.
    for (int tactor = 1; tactor <= rows; ++tactor)
        svg.Line("<text x=\"" + Fixed(kLeft - 10) + "\" y=\"" + Fixed(rowTop(tactor) + 20) +
                 "\">tactor " + std::to_string(tactor) + "</text>");
    svg.Line("</g>");

    // Gridlines and the time axis.
    svg.Line("<g class=\"grid\" stroke=\"#d1d5db\" stroke-width=\"1\">");
    // Half a step of slack keeps the last tick at endMs despite rounding in the repeated
    // additions. endMs 800 with step 100 draws 9 lines, from 0 to 800.
    for (double ms = 0; ms <= endMs + step / 2; ms += step)
        svg.Line("<line x1=\"" + Fixed(x(ms)) + "\" y1=\"" + Fixed(kTop) + "\" x2=\"" + Fixed(x(ms)) +
                 "\" y2=\"" + Fixed(plotBottom) + "\"/>");
    svg.Line("</g>");
    svg.Line("<line x1=\"" + Fixed(kLeft) + "\" y1=\"" + Fixed(plotBottom) + "\" x2=\"" +
             Fixed(kLeft + kPlotWidth) + "\" y2=\"" + Fixed(plotBottom) +
             "\" stroke=\"#374151\" stroke-width=\"1.5\"/>");
    svg.Line("<g class=\"axis\" font-size=\"11\" fill=\"#374151\" text-anchor=\"middle\">");
    // The same ticks as the grid, with labels cut to whole milliseconds.
    for (double ms = 0; ms <= endMs + step / 2; ms += step)
        svg.Line("<text x=\"" + Fixed(x(ms)) + "\" y=\"" + Fixed(plotBottom + 16) + "\">" +
                 std::to_string(static_cast<long>(ms)) + "</text>");
    svg.Line("<text x=\"" + Fixed(kLeft + kPlotWidth / 2) + "\" y=\"" + Fixed(plotBottom + 34) +
             "\" font-size=\"12\">time (ms)</text>");
    svg.Line("</g>");

    // Ramps first, as gradients from their start value to their end value.
    std::string gradients;
    svg.Line("<g class=\"ramps\">");
    int rampNumber = 0;
    // Each ramp draws one band per tactor in range. Each band gets its own gradient id (ramp1,
    // ramp2, ...), because the opacities come from that ramp's own start and end values.
    for (const HapsetAction& action : hapset.actions) {
        if (action.type != kRampAction)
            continue;
        bool gain = static_cast<int>(DataAt(action, 0)) == kGainRampKind;
        double from = DataAt(action, 1), to = DataAt(action, 2);
        // A zero-length ramp is drawn as 1 ms so that its band still shows.
        double start = action.start * tf, length = std::max(DataAt(action, 3), 1.0);
        for (int location : action.locations) {
            if (location < 1 || location > rows)
                continue;
            std::string id = "ramp" + std::to_string(++rampNumber);
            const char* colour = gain ? kGainColour : kFreqColour;
            // With no gradientUnits the gradient spans the rect's own box left to right, from the
            // start value's opacity to the end value's.
            gradients += "<linearGradient id=\"" + id + "\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">"
                         "<stop offset=\"0\" stop-color=\"" + colour + "\" stop-opacity=\"" +
                         Fixed(gain ? GainOpacity(from) : FreqOpacity(from)) + "\"/>"
                         "<stop offset=\"1\" stop-color=\"" + colour + "\" stop-opacity=\"" +
                         Fixed(gain ? GainOpacity(to) : FreqOpacity(to)) + "\"/></linearGradient>\n";
            std::string what = std::string(gain ? "gain ramp " : "frequency ramp ") +
                               Label(from) + " to " + Label(to) + (gain ? "" : " Hz") +
                               " over " + Label(length) + " ms, tactor " + std::to_string(location);
            // A refused ramp keeps its gradient but gets a dashed outline in the refusal colour
            // and ", refused" in its title.
            const bool wasRefused = refused(action);
            svg.Line(std::string("<rect class=\"ramp") + (wasRefused ? " refused" : "") +
                     "\" data-tactor=\"" + std::to_string(location) + "\" x=\"" +
                     Fixed(x(start)) + "\" y=\"" + Fixed(rowTop(location) + kRampTop) +
                     "\" width=\"" + Fixed(std::max(x(start + length) - x(start), 2.0)) +
                     "\" height=\"" + Fixed(kRampHeight) + "\" fill=\"url(#" + id +
                     ")\" stroke=\"" + (wasRefused ? kRefusalColour : colour) +
                     (wasRefused ? "\" stroke-dasharray=\"3 2" : "") +
                     "\" stroke-width=\"0.8\"><title>" + Escape(what) +
                     (wasRefused ? ", refused" : "") + "</title></rect>");
        }
    }
    svg.Line("</g>");

    // One bar per pulse, shaded by the tactor's gain when it starts.
    svg.Line("<g class=\"pulses\">");
    for (const HapsetAction& action : hapset.actions) {
        if (action.type != kPulseAction)
            continue;
        double start = action.start * tf, length = DataAt(action, 0);
        for (int location : action.locations) {
            if (location < 1 || location > rows)
                continue;
            // The gain in effect at the pulse's start, counting events at that same moment; -1
            // when none has been set yet.
            double gain = gains.At(location, start);
            // Bars are at least 2 units wide so that very short pulses stay visible.
            double left = x(start), barWidth = std::max(x(start + length) - left, 2.0);
            std::string gainText = gain < 0 ? "not set" : Label(gain);
            if (refused(action)) {
                // Hatched in the refusal colour: the controller never ran it.
                svg.Line("<rect class=\"pulse refused\" data-tactor=\"" +
                         std::to_string(location) + "\" data-start-ms=\"" + Fixed(start) +
                         "\" data-length-ms=\"" + Fixed(length) + "\" x=\"" + Fixed(left) +
                         "\" y=\"" + Fixed(rowTop(location) + kPulseTop) + "\" width=\"" +
                         Fixed(barWidth) + "\" height=\"" + Fixed(kPulseHeight) +
                         "\" rx=\"3\" fill=\"url(#refusedHatch)\" stroke=\"" + kRefusalColour +
                         "\" stroke-width=\"1.2\" stroke-dasharray=\"4 2\"><title>pulse, tactor " +
                         std::to_string(location) + ", " + Label(length) + " ms from " +
                         Label(start) + " ms, refused</title></rect>");
                continue;
            }
            // An unset gain draws at full strength and is written as "unset" in data-gain.
            svg.Line("<rect class=\"pulse\" data-tactor=\"" + std::to_string(location) +
                     "\" data-start-ms=\"" + Fixed(start) + "\" data-length-ms=\"" + Fixed(length) +
                     "\" data-gain=\"" + (gain < 0 ? std::string("unset") : Fixed(gain)) +
                     "\" x=\"" + Fixed(left) + "\" y=\"" + Fixed(rowTop(location) + kPulseTop) +
                     "\" width=\"" + Fixed(barWidth) + "\" height=\"" + Fixed(kPulseHeight) +
                     "\" rx=\"3\" fill=\"" + kGainColour + "\" fill-opacity=\"" +
                     Fixed(GainOpacity(gain < 0 ? 255 : gain)) + "\"><title>pulse, tactor " +
                     std::to_string(location) + ", " + Label(length) + " ms from " + Label(start) +
                     " ms, gain " + gainText + "</title></rect>");
            // The length label only fits on bars 44 units or wider. It is white when the shade
            // passes 0.55 opacity, which is a gain above about 115.
            if (barWidth >= 44)
                svg.Line("<text x=\"" + Fixed(left + barWidth / 2) + "\" y=\"" +
                         Fixed(rowTop(location) + kPulseTop + 12.5) +
                         "\" font-size=\"10\" text-anchor=\"middle\" fill=\"" +
                         (GainOpacity(gain < 0 ? 255 : gain) > 0.55 ? "#ffffff" : "#111827") +
                         "\">" + std::to_string(static_cast<long>(length)) + " ms</text>");
        }
    }
    svg.Line("</g>");

    // Gain and frequency settings as marks on the ramp band.
    svg.Line("<g class=\"marks\" font-size=\"9\">");
    // Each setting draws at its start time on the middle of the ramp band, a circle for gain and a
    // triangle for frequency, with its value labelled 6 units to the right.
    for (const HapsetAction& action : hapset.actions) {
        if (action.type != kGainAction && action.type != kFreqAction)
            continue;
        bool gain = action.type == kGainAction;
        double at = x(action.start * tf);
        for (int location : action.locations) {
            if (location < 1 || location > rows)
                continue;
            double y = rowTop(location) + kRampTop + kRampHeight / 2;
            std::string label = gain ? "gain " + Label(DataAt(action, 0))
                                     : Label(DataAt(action, 0)) + " Hz";
            if (gain)
                svg.Line("<circle class=\"gain\" cx=\"" + Fixed(at) + "\" cy=\"" + Fixed(y) +
                         "\" r=\"3\" fill=\"" + kGainColour + "\"><title>" + Escape(label) +
                         ", tactor " + std::to_string(location) + "</title></circle>");
            else
                svg.Line("<path class=\"freq\" d=\"M" + Fixed(at) + " " + Fixed(y - 4) + " l4 7 h-8 z\" fill=\"" +
                         kFreqColour + "\"><title>" + Escape(label) + ", tactor " +
                         std::to_string(location) + "</title></path>");
            svg.Line("<text x=\"" + Fixed(at + 6) + "\" y=\"" + Fixed(y + 3) + "\" fill=\"" +
                     (gain ? "#1e3a8a" : "#9a3412") + "\">" + Escape(label) + "</text>");
        }
    }
    svg.Line("</g>");

    // Moments on the wire, over everything else so that they show on top of the bars.
    if (!layout.marks.empty()) {
        // The packet band and its label appear only when there are marks.
        svg.Line("<rect x=\"" + Fixed(kLeft) + "\" y=\"" + Fixed(kBandTop) + "\" width=\"" +
                 Fixed(kPlotWidth) + "\" height=\"" + Fixed(kBandHeight) +
                 "\" fill=\"#f3f4f6\" stroke=\"#d1d5db\" stroke-width=\"0.5\"/>");
        svg.Line("<text x=\"" + Fixed(kLeft - 10) + "\" y=\"" + Fixed(kBandTop + 11) +
                 "\" font-size=\"11\" fill=\"#4b5563\" text-anchor=\"end\">packets</text>");
        svg.Line("<g class=\"wire\">");
        for (const TimelineMark& mark : layout.marks) {
            // Marks with a negative tactor or one beyond the capped row count are dropped. Band
            // marks (tactor 0) are passed row 1's top, which MarkSvg does not use for them.
            if (mark.tactor >= 0 && mark.tactor <= rows)
                svg.Line(MarkSvg(mark, x(mark.atMs), rowTop(std::max(mark.tactor, 1))));
        }
        svg.Line("</g>");
    }

    // Legend.
    const double legendY = plotBottom + 62;
    svg.Line("<g class=\"legend\" font-size=\"11\" fill=\"#374151\">");
    svg.Line("<text x=\"" + Fixed(kLeft) + "\" y=\"" + Fixed(legendY + 12) + "\">pulse, shade = gain:</text>");
    // Five swatches, 44 units apart, show the pulse shading at these gains.
    const double gainsShown[] = {1, 64, 128, 192, 255};
    for (size_t i = 0; i < 5; ++i) {
        double left = kLeft + 130 + i * 44;
        svg.Line("<rect x=\"" + Fixed(left) + "\" y=\"" + Fixed(legendY) + "\" width=\"36\" height=\"16\" rx=\"3\" fill=\"" +
                 kGainColour + "\" fill-opacity=\"" + Fixed(GainOpacity(gainsShown[i])) + "\"/>");
        svg.Line("<text x=\"" + Fixed(left + 18) + "\" y=\"" + Fixed(legendY + 30) +
                 "\" text-anchor=\"middle\" font-size=\"10\">" +
                 std::to_string(static_cast<int>(gainsShown[i])) + "</text>");
    }
    // The legend has three columns, 130, 380 and 560 units right of kLeft. The ramp swatches use
    // fixed gradients from 0.18 to full opacity.
    const double rampLeft = kLeft + 380;
    gradients += std::string("<linearGradient id=\"legendGain\" x1=\"0\" x2=\"1\"><stop offset=\"0\" stop-color=\"") +
                 kGainColour + "\" stop-opacity=\"0.18\"/><stop offset=\"1\" stop-color=\"" + kGainColour +
                 "\" stop-opacity=\"1\"/></linearGradient>\n" +
                 "<linearGradient id=\"legendFreq\" x1=\"0\" x2=\"1\"><stop offset=\"0\" stop-color=\"" +
                 kFreqColour + "\" stop-opacity=\"0.18\"/><stop offset=\"1\" stop-color=\"" + kFreqColour +
                 "\" stop-opacity=\"1\"/></linearGradient>\n";
    svg.Line("<rect x=\"" + Fixed(rampLeft) + "\" y=\"" + Fixed(legendY + 5) +
             "\" width=\"50\" height=\"6\" fill=\"url(#legendGain)\" stroke=\"" + kGainColour + "\" stroke-width=\"0.8\"/>");
    svg.Line("<text x=\"" + Fixed(rampLeft + 56) + "\" y=\"" + Fixed(legendY + 12) + "\">gain ramp</text>");
    svg.Line("<rect x=\"" + Fixed(rampLeft) + "\" y=\"" + Fixed(legendY + 23) +
             "\" width=\"50\" height=\"6\" fill=\"url(#legendFreq)\" stroke=\"" + kFreqColour + "\" stroke-width=\"0.8\"/>");
    svg.Line("<text x=\"" + Fixed(rampLeft + 56) + "\" y=\"" + Fixed(legendY + 30) + "\">frequency ramp</text>");
    const double markLeft = kLeft + 560;
    svg.Line("<circle cx=\"" + Fixed(markLeft) + "\" cy=\"" + Fixed(legendY + 8) + "\" r=\"3\" fill=\"" + kGainColour + "\"/>");
    svg.Line("<text x=\"" + Fixed(markLeft + 8) + "\" y=\"" + Fixed(legendY + 12) + "\">gain set</text>");
    svg.Line("<path d=\"M" + Fixed(markLeft) + " " + Fixed(legendY + 22) + " l4 7 h-8 z\" fill=\"" + kFreqColour + "\"/>");
    svg.Line("<text x=\"" + Fixed(markLeft + 8) + "\" y=\"" + Fixed(legendY + 30) + "\">frequency set</text>");
    // The wire legend row appears only with marks and uses the same MarkFigure shapes, without row
    // ticks.
    if (!layout.marks.empty()) {
        const double wireY = legendY + 44;
        const std::pair<TimelineMark::Kind, const char*> shown[] = {
            {TimelineMark::kWritten, "packet written"},
            {TimelineMark::kAcknowledged, "acknowledged"},
            {TimelineMark::kRefused, "refused"}};
        double left = kLeft + 6;
        for (const auto& [kind, words] : shown) {
            svg.Line(MarkFigure(kind, left, wireY - 8, wireY, 0));
            svg.Line("<text x=\"" + Fixed(left + 12) + "\" y=\"" + Fixed(wireY + 4) + "\">" +
                     words + "</text>");
            left += 124;
        }
        svg.Line("<rect x=\"" + Fixed(left) + "\" y=\"" + Fixed(wireY - 7) +
                 "\" width=\"36\" height=\"14\" rx=\"3\" fill=\"url(#refusedHatch)\" stroke=\"" +
                 kRefusalColour + "\" stroke-width=\"1.2\" stroke-dasharray=\"4 2\"/>");
        svg.Line("<text x=\"" + Fixed(left + 44) + "\" y=\"" + Fixed(wireY + 4) +
                 "\">refused pulse</text>");
    }
    svg.Line("</g>");

    // The hatch used by refused pulses and by the legend swatch is defined once here, after all
    // its users; SVG resolves url(#...) references wherever the defs stand in the document.
    gradients += std::string("<pattern id=\"refusedHatch\" width=\"6\" height=\"6\" "
                             "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
                             "<rect width=\"6\" height=\"6\" fill=\"#fee2e2\"/>"
                             "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"") +
                 kRefusalColour + "\" stroke-width=\"2\"/></pattern>\n";
    // Every gradient and the pattern go into a single defs block at the end of the document.
    svg.Line("<defs>\n" + gradients + "</defs>");
    svg.Line("</svg>");
    return svg.Text();
}

}  // namespace vibroctl
