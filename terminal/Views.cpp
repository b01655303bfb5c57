#include "terminal/Views.h"

#include "terminal/Text.h"

#include <algorithm>
#include <optional>

namespace {

constexpr size_t kGap = 2;
constexpr size_t kStateColumns = 9;  // "cancelled", "100%"
constexpr size_t kRateColumns = 10;  // "999.9 kB/s"
constexpr size_t kLeftColumns = 12;  // "1:02:03 left"
constexpr size_t kOnePortBar = 20;
constexpr size_t kPortsBar = 16;
constexpr size_t kMinBar = 6;
// Names keep this much before the columns to their right start to go.
constexpr size_t kComfortableName = 24;
constexpr size_t kComfortableDescription = 30; // "Appl 1: ID=17  " and half as much of the name
// A target's description on a port's line is worth its room from this on.
constexpr size_t kMinDescription = 12;
// A message column narrower than this goes under its row instead.
constexpr size_t kMinMessageColumns = 20;

double Seconds(ViewClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string Bar(double filled, size_t width)
{
    const size_t n = std::min(width, static_cast<size_t>(std::clamp(filled, 0.0, 1.0) * static_cast<double>(width)));
    return "[" + std::string(n, '#') + std::string(width - n, '-') + "]";
}

double Filled(const TargetRow& row)
{
    // The bar follows the bytes acknowledged, so a finished block shows full.
    if (row.blockSize > 0)
        return static_cast<double>(row.acked) / static_cast<double>(row.blockSize);
    return std::clamp(row.progress, 0, 100) / 100.0;
}

std::string RightAligned(const std::string& safe, size_t columns)
{
    const size_t have = Columns(safe);
    return have >= columns ? safe : std::string(columns - have, ' ') + safe;
}

std::string Left(std::optional<double> seconds)
{
    return seconds ? FormatDuration(*seconds) + " left" : std::string();
}

std::string Rate(std::optional<double> bytesPerSecond)
{
    return bytesPerSecond ? FormatRate(*bytesPerSecond) : std::string();
}

// Cut to the width, blanks at the end dropped.
std::string Fit(const std::string& safe, size_t columns)
{
    return TrimRight(FitColumns(safe, columns));
}

// Which of the optional columns a view keeps at a width: the time left goes
// first, then the rate, then the bar narrows, and the names take the rest.
struct RowLayout {
    bool rate = true, left = true;
    size_t bar = 0;
    size_t fixed = 0; // every column but the name's, with their gaps
    size_t name = 0;
};

// `base`: columns besides the bar, the rate and the time left.
RowLayout ChooseColumns(size_t columns, size_t base, size_t bar, size_t naturalName, size_t comfortableName)
{
    RowLayout c;
    c.bar = bar;
    const auto fixed = [&] {
        return base + c.bar + 2 + (c.rate ? kGap + kRateColumns : 0) + (c.left ? kGap + kLeftColumns : 0);
    };
    const size_t minName = std::min(naturalName, comfortableName);
    if (fixed() + minName > columns)
        c.left = false;
    if (fixed() + minName > columns)
        c.rate = false;
    if (fixed() + minName > columns) {
        const size_t others = fixed() - c.bar;
        c.bar = std::clamp<size_t>(columns > others + minName ? columns - others - minName : 0, kMinBar, bar);
    }
    c.fixed = fixed();
    c.name = columns > c.fixed ? std::min(naturalName, columns - c.fixed) : 0;
    return c;
}

// The target being sent: the first started and unfinished one, else the last started.
const TargetRow* CurrentRow(const std::vector<TargetRow>& rows, size_t* index)
{
    const TargetRow* current = nullptr;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (!rows[k].started)
            continue;
        current = &rows[k];
        *index = k;
        if (!rows[k].ended)
            break;
    }
    return current;
}

size_t MaxLines(size_t lines)
{
    // The cursor rests on the line under the frame: a frame as tall as the
    // screen would scroll its first line away.
    return lines > 1 ? lines - 1 : 1;
}

// --- shortening names ---------------------------------------------------------

size_t ColumnsOf(const std::vector<Glyph>& g, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t k = from; k < to; ++k)
        n += g[k].columns;
    return n;
}

std::string Join(const std::vector<Glyph>& g, size_t from, size_t to)
{
    std::string s;
    for (size_t k = from; k < to; ++k)
        s += g[k].bytes;
    return s;
}

// The first `head` glyphs, "...", and the glyphs from `tail` on.
std::string Cut(const std::vector<Glyph>& g, size_t head, size_t tail)
{
    return Join(g, 0, head) + "..." + Join(g, tail, g.size());
}

// The most glyphs from the front that fit `columns`.
size_t HeadFitting(const std::vector<Glyph>& g, size_t columns, size_t limit)
{
    size_t k = 0, used = 0;
    while (k < limit && used + g[k].columns <= columns)
        used += g[k++].columns;
    return k;
}

// The first glyph of the longest end that fits `columns`, no earlier than `from`.
size_t TailFitting(const std::vector<Glyph>& g, size_t columns, size_t from)
{
    size_t k = g.size(), used = 0;
    while (k > from && used + g[k - 1].columns <= columns)
        used += g[--k].columns;
    return k;
}

// A name cut in the middle to `columns`, keeping glyphs [a, b) (where it
// differs from the others) visible when they can be.
std::string ShortenOne(const std::vector<Glyph>& g, size_t columns, size_t a, size_t b)
{
    const size_t have = ColumnsOf(g, 0, g.size());
    if (have <= columns)
        return Join(g, 0, g.size());
    if (columns <= 3)
        return std::string(columns, '.');
    const size_t room = columns - 3;
    // By default a third of the room for the head: the end of a device name
    // says more than its start.
    size_t head = HeadFitting(g, room / 3, g.size());
    size_t tail = TailFitting(g, room - ColumnsOf(g, 0, head), head);
    const bool hidesWindow = a < b && head < b && a < tail;
    if (!hidesWindow)
        return Cut(g, head, tail);
    if (ColumnsOf(g, a, g.size()) <= room) { // hide only what comes before it
        tail = a;
        head = HeadFitting(g, room - ColumnsOf(g, a, g.size()), a);
        return Cut(g, head, tail);
    }
    if (ColumnsOf(g, 0, b) <= room) { // hide only what comes after it
        head = b;
        tail = TailFitting(g, room - ColumnsOf(g, 0, b), b);
        return Cut(g, head, tail);
    }
    // Longer than the room: as much of it as fits, from where it begins.
    if (columns > 6) {
        const size_t end = a + HeadFitting(std::vector<Glyph>(g.begin() + static_cast<long>(a), g.end()), columns - 6,
                                           g.size() - a);
        return "..." + Join(g, a, end) + "...";
    }
    return "..." + Join(g, a, a + HeadFitting(std::vector<Glyph>(g.begin() + static_cast<long>(a), g.end()), room,
                                              g.size() - a));
}

} // namespace

// --- estimates ----------------------------------------------------------------

Estimate EstimateOf(const TransferView& view, ViewClock::time_point now)
{
    size_t acked = 0;
    std::optional<ViewClock::time_point> first, lastEnd;
    for (const auto& r : view.rows) {
        acked += r.acked;
        if (r.started && (!first || *r.started < *first))
            first = r.started;
        if (r.ended && (!lastEnd || *r.ended > *lastEnd))
            lastEnd = r.ended;
    }
    Estimate e;
    if (!first || acked == 0)
        return e;
    const double secs = Seconds((view.busy ? now : lastEnd.value_or(now)) - *first);
    if (secs <= 0)
        return e;
    const double rate = static_cast<double>(acked) / secs;
    e.rate = rate;
    if (!view.busy)
        return e;
    // Every target not finished yet, at its size as the file gives it.
    size_t remaining = 0;
    for (const auto& r : view.rows) {
        if (r.ended)
            continue;
        const std::optional<size_t> size = r.blockSize ? std::optional(r.blockSize) : r.planned;
        if (!size)
            return e; // the file's blocks were not counted: no estimate worth planning with
        remaining += *size > r.acked ? *size - r.acked : 0;
    }
    if (remaining > 0)
        e.left = static_cast<double>(remaining) / rate;
    return e;
}

// --- one port -------------------------------------------------------------------

std::vector<ViewLine> OnePortView(const TransferView& view, ViewClock::time_point now, size_t columns, size_t lines)
{
    std::vector<std::string> names;
    size_t natural = 0;
    for (const auto& row : view.rows) {
        names.push_back(TerminalSafe(row.description));
        natural = std::max(natural, Columns(names.back()));
    }
    // description, " [bar] ", state
    const RowLayout c = ChooseColumns(columns, 1 + 1 + kStateColumns, kOnePortBar, natural, kComfortableDescription);

    std::vector<ViewLine> rows;
    for (size_t k = 0; k < view.rows.size(); ++k) {
        const auto& row = view.rows[k];
        std::optional<double> rate, left;
        if (row.acked > 0 && row.started) {
            const double secs = Seconds(row.ended.value_or(now) - *row.started);
            if (secs > 0) {
                rate = static_cast<double>(row.acked) / secs;
                // Time left only while the transfer runs: a row a failure or a
                // break left unfinished has nothing left to wait for.
                if (view.busy && !row.ended && row.acked < row.blockSize)
                    left = static_cast<double>(row.blockSize - row.acked) / *rate;
            }
        }
        std::string line = FitColumns(names[k], c.name) + " " + Bar(Filled(row), c.bar) + " "
                           + RightAligned(TerminalSafe(row.text), kStateColumns);
        if (c.rate)
            line += std::string(kGap, ' ') + FitColumns(Rate(rate), kRateColumns);
        if (c.left)
            line += std::string(kGap, ' ') + FitColumns(Left(left), kLeftColumns);
        rows.push_back({Fit(line, columns)});
    }

    std::vector<ViewLine> status;
    if (!view.status.empty()) {
        std::string text = TerminalSafe(view.status);
        if (view.syncing)
            text += " (" + FormatDuration(Seconds(now - view.busySince)) + ")";
        const Estimate whole = EstimateOf(view, now);
        const std::string suffix = whole.left ? ", " + FormatDuration(*whole.left) + " left in all" : std::string();
        // The estimate is worth more than the end of the status text.
        if (Columns(text + suffix) > columns && columns > Columns(suffix) + 8)
            text = Fit(text, columns - Columns(suffix)) + suffix;
        else
            text = Fit(text + suffix, columns);
        status.push_back({text});
    }

    const size_t room = MaxLines(lines);
    if (rows.size() + status.size() > room) {
        const size_t keep = room > status.size() + 1 ? room - status.size() - 1 : 0;
        const size_t hidden = rows.size() - keep;
        rows.resize(keep);
        if (room > status.size())
            rows.push_back({Fit("+ " + std::to_string(hidden) + " more targets", columns)});
    }
    rows.insert(rows.end(), status.begin(), status.end());
    rows.resize(std::min(rows.size(), room));
    return rows;
}

// --- several ports --------------------------------------------------------------

std::optional<PortProgress> ProgressOf(const TransferView& view, ViewClock::time_point now)
{
    size_t index = 0;
    const TargetRow* row = CurrentRow(view.rows, &index);
    if (!row)
        return std::nullopt;
    PortProgress p;
    p.target = index + 1;
    p.targets = view.rows.size();
    p.filled = Filled(*row);
    p.state = row->text;
    p.whole = EstimateOf(view, now);
    p.description = row->description;
    return p;
}

namespace {

std::vector<std::string> ShortenNamesAnew(const std::vector<std::string>& safeNames, size_t columns)
{
    std::vector<std::vector<Glyph>> glyphs;
    for (const auto& name : safeNames)
        glyphs.push_back(Glyphs(name));
    std::vector<std::string> shortened;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        // Where this name differs from the one most like it: after the
        // longest start and before the longest end it shares with another.
        const auto& g = glyphs[i];
        size_t prefix = 0, suffix = 0;
        bool others = false;
        for (size_t j = 0; j < glyphs.size(); ++j) {
            const auto& h = glyphs[j];
            if (j == i || safeNames[j] == safeNames[i])
                continue;
            others = true;
            size_t p = 0;
            while (p < g.size() && p < h.size() && g[p].bytes == h[p].bytes)
                ++p;
            size_t s = 0;
            while (s < g.size() - p && s < h.size() && g[g.size() - 1 - s].bytes == h[h.size() - 1 - s].bytes)
                ++s;
            prefix = std::max(prefix, p);
            suffix = std::max(suffix, s);
        }
        const size_t a = others ? std::min(prefix, g.size()) : 0;
        const size_t b = others && g.size() > suffix ? std::max(a, g.size() - suffix) : a;
        shortened.push_back(ShortenOne(g, columns, a, b));
    }
    // Two names that still look alike keep their ends, where by-id and
    // device names differ.
    for (size_t i = 0; i < shortened.size(); ++i)
        for (size_t j = 0; j < shortened.size(); ++j)
            if (i != j && shortened[i] == shortened[j] && safeNames[i] != safeNames[j] && columns > 3) {
                for (size_t k : {i, j})
                    shortened[k] = "..." + Join(glyphs[k], TailFitting(glyphs[k], columns - 3, 0), glyphs[k].size());
            }
    return shortened;
}

} // namespace

std::vector<std::string> ShortenNames(const std::vector<std::string>& safeNames, size_t columns)
{
    // Every name is set against every other (64 ports: 4000 pairs), and a
    // live display asks again ten times a second with the same names.
    struct Asked {
        std::vector<std::string> names;
        size_t columns = 0;
        std::vector<std::string> shortened;
    };
    thread_local std::optional<Asked> last;
    if (last && last->columns == columns && last->names == safeNames)
        return last->shortened;
    std::vector<std::string> shortened = ShortenNamesAnew(safeNames, columns);
    last = Asked{safeNames, columns, shortened};
    return shortened;
}

std::vector<ViewLine> PortsView(const std::vector<PortLine>& ports, const std::vector<std::string>& footer,
                                size_t columns, size_t lines)
{
    std::vector<std::string> names;
    size_t natural = 0, counter = 3;
    for (const auto& p : ports) {
        names.push_back(TerminalSafe(p.port));
        natural = std::max(natural, Columns(names.back()));
        if (p.progress)
            counter = std::max(counter, 2 * std::to_string(p.progress->targets).size() + 1);
    }
    // "  k/n [bar] state", after the name
    const RowLayout c = ChooseColumns(columns, kGap + counter + 1 + 1 + kStateColumns, kPortsBar, natural, kComfortableName);
    const size_t nameWidth = std::max(c.name, std::min<size_t>(natural, 8));
    const std::vector<std::string> shortNames = ShortenNames(names, nameWidth);
    const size_t descriptionRoom = columns > c.fixed + nameWidth + kGap ? columns - c.fixed - nameWidth - kGap : 0;

    std::vector<ViewLine> out;
    for (size_t k = 0; k < ports.size(); ++k) {
        const PortLine& p = ports[k];
        std::string line = FitColumns(shortNames[k], nameWidth) + std::string(kGap, ' ');
        if (p.progress) {
            const PortProgress& g = *p.progress;
            line += FitColumns(std::to_string(g.target) + "/" + std::to_string(g.targets), counter) + " "
                    + Bar(g.filled, c.bar) + " " + RightAligned(TerminalSafe(g.state), kStateColumns);
            if (c.rate)
                line += std::string(kGap, ' ') + FitColumns(Rate(g.whole.rate), kRateColumns);
            if (c.left)
                line += std::string(kGap, ' ') + FitColumns(Left(g.whole.left), kLeftColumns);
            if (descriptionRoom >= kMinDescription)
                line += std::string(kGap, ' ') + TerminalSafe(g.description);
        } else {
            line += TerminalSafe(p.text);
        }
        out.push_back({Fit(line, columns), p.alert});
    }

    const size_t room = MaxLines(lines);
    if (out.size() + footer.size() > room) {
        // The ports that do not fit, counted by what they do.
        const size_t keep = room > footer.size() + 1 ? room - footer.size() - 1 : 0;
        std::vector<std::pair<std::string, size_t>> counts;
        bool alert = false;
        for (size_t k = keep; k < ports.size(); ++k) {
            const std::string word = ports[k].summary.empty() ? "other" : ports[k].summary;
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == word; });
            if (it == counts.end())
                counts.emplace_back(word, 1);
            else
                ++it->second;
            alert = alert || ports[k].alert;
        }
        std::string summary = "+ " + std::to_string(ports.size() - keep) + " more ports:";
        for (size_t k = 0; k < counts.size(); ++k)
            summary += (k ? ", " : " ") + std::to_string(counts[k].second) + " " + counts[k].first;
        out.resize(keep);
        if (room > footer.size())
            out.push_back({Fit(summary, columns), alert});
    }
    for (const auto& f : footer)
        out.push_back({Fit(TerminalSafe(f), columns)});
    out.resize(std::min(out.size(), room));
    return out;
}

std::string PlainPortText(const PortLine& line)
{
    if (!line.progress)
        return TerminalSafe(line.text);
    const PortProgress& g = *line.progress;
    std::string text = std::to_string(g.target) + "/" + std::to_string(g.targets) + " " + Bar(g.filled, kPortsBar) + " "
                       + TerminalSafe(g.state);
    for (const std::string& part : {Rate(g.whole.rate), Left(g.whole.left), TerminalSafe(g.description)})
        if (!part.empty())
            text += "  " + part;
    return text;
}

// --- the end table ----------------------------------------------------------------

std::vector<std::string> ResultTable(const std::vector<PortResultRow>& rows, size_t columns)
{
    struct Cells {
        std::string port, device, outcome, targets, time;
        std::vector<std::string> message; // its lines, made safe
    };
    bool showDevice = false;
    std::vector<Cells> cells;
    for (const auto& r : rows) {
        Cells c{TerminalSafe(r.port), r.device.empty() ? "-" : TerminalSafe(r.device), r.outcome, r.targets,
                FormatDuration(r.seconds), {}};
        showDevice = showDevice || (!r.device.empty() && r.device != r.port);
        const std::string message = WithoutLineEnd(r.message);
        for (size_t start = 0; start <= message.size();) {
            const size_t end = std::min(message.find('\n', start), message.size());
            c.message.push_back(TerminalSafe(message.substr(start, end - start)));
            start = end + 1;
        }
        cells.push_back(std::move(c));
    }
    const Cells header{"PORT", "DEVICE", "OUTCOME", "TARGETS", "TIME", {"MESSAGE"}};
    std::vector<const Cells*> all{&header};
    for (const auto& c : cells)
        all.push_back(&c);
    size_t port = 0, device = 0, outcome = 0, targets = 0, time = 0, message = 0;
    for (const Cells* c : all) {
        port = std::max(port, Columns(c->port));
        device = std::max(device, Columns(c->device));
        outcome = std::max(outcome, Columns(c->outcome));
        targets = std::max(targets, Columns(c->targets));
        time = std::max(time, Columns(c->time));
        for (const auto& m : c->message)
            message = std::max(message, Columns(m));
    }
    const std::string gap(kGap, ' ');
    const auto front = [&](const Cells& c, bool withPort) {
        return FitColumns(withPort ? c.port : "", port) + gap + (showDevice ? FitColumns(c.device, device) + gap : "")
               + FitColumns(c.outcome, outcome) + gap + FitColumns(c.targets, targets) + gap + FitColumns(c.time, time);
    };
    const size_t frontColumns = port + kGap + (showDevice ? device + kGap : 0) + outcome + kGap + targets + kGap + time;

    std::vector<std::string> table;
    if (columns == 0 || frontColumns + kGap + std::min(message, kMinMessageColumns) <= columns) {
        // A row per port, the message in its column (wrapped on a terminal).
        const size_t messageColumns = columns ? columns - frontColumns - kGap : 0;
        for (const Cells* c : all) {
            std::vector<std::string> parts;
            for (const auto& m : c->message)
                for (const auto& piece : messageColumns ? WrapColumns(m, messageColumns) : std::vector<std::string>{m})
                    parts.push_back(piece);
            for (size_t k = 0; k < parts.size(); ++k)
                table.push_back(TrimRight((k == 0 ? front(*c, true) : std::string(frontColumns, ' ')) + gap + parts[k]));
        }
        return table;
    }
    if (frontColumns <= columns) {
        // The messages under their rows.
        table.push_back(TrimRight(front(header, true)));
        for (const auto& c : cells) {
            table.push_back(TrimRight(front(c, true)));
            for (const auto& m : c.message)
                for (const auto& piece : m.empty() ? std::vector<std::string>{} : WrapColumns(m, columns - kGap))
                    table.push_back(TrimRight(gap + piece));
        }
        return table;
    }
    // Names too long for a row: each on its own line(s), the row under it.
    const size_t rest = frontColumns - port - kGap;
    for (const Cells* c : all) {
        for (const auto& piece : WrapColumns(c->port, columns))
            table.push_back(piece);
        const std::string row = TrimRight(gap + front(*c, false).substr(port + kGap));
        table.push_back(rest + kGap <= columns ? row : Fit(row, columns));
        if (c == &header)
            continue;
        for (const auto& m : c->message)
            for (const auto& piece : m.empty() ? std::vector<std::string>{} : WrapColumns(m, columns > kGap ? columns - kGap : 1))
                table.push_back(TrimRight(gap + piece));
    }
    return table;
}
