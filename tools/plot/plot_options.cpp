/*
 * Turns the command line into PlotOptions, or into one error message at the first argument that
 * does not fit. A single pass over the arguments checks each value as it is met; rules that tie
 * options together are checked after the pass, when their order no longer matters. The help text
 * repeats defaults and exit codes that are set elsewhere, so it has to be changed along with them.
 */
#include "tools/plot/plot_options.h"

#include <cctype>
#include <charconv>
#include <string_view>

namespace plot {

const char* const kPlotHelp =
    "usage: teplota-plot [FOLDER] [--csv FILE] [-o FILE] [--from TIME] [--to TIME] [--size WxH]\n"
    "\n"
    "Draws teplota's logs as a line chart: the readings as one series, the\n"
    "five-reading averages as another, degrees Celsius upwards. The readings\n"
    "come from FOLDER/teplota.txt and FOLDER/prumtep.txt (FOLDER: the current\n"
    "folder when not given), over the reading number; with --csv, from the CSV\n"
    "log that TEPLOTA_CSV names, over the time. Readings that are no number are\n"
    "left out of the curve and counted in the legend, and so are CSV rows that a\n"
    "killed run left broken (each named on standard error). Over the time the\n"
    "curves break where one run ends and another begins: after a pause many\n"
    "times the usual step between readings, or where the time goes back.\n"
    "\n"
    "Options:\n"
    "  --csv FILE       the CSV log: the time goes along the bottom\n"
    "  -o FILE          the picture, PNG or SVG by its extension (teplota.png)\n"
    "  --from TIME      only rows from this time on (with --csv)\n"
    "  --to TIME        only rows up to this time (with --csv)\n"
    "                   TIME: 2026-12-23, 2026-12-23T17:40, 2026-12-23 17:40:05,\n"
    "                   local time unless it ends in Z or an offset (+01:00)\n"
    "  --size WxH       the picture's size in pixels (1000x600)\n"
    "  -h, --help       show this text\n"
    "  -V, --version    show the program's name and version\n"
    "\n"
    "Exit codes: 0 drawn, 1 the logs or the picture could not be read or\n"
    "written (the reason on standard error), 2 an unknown argument.\n";

namespace {

// One side of --size. The number must fill the whole text, so "600px" and "600x2" are refused, as
// are an empty side and a number too large for an int.
std::optional<int> Side(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < kMinSide || value > kMaxSide) return std::nullopt;
  return value;
}

}  // namespace

// Only what follows the last dot counts: "a.b.PNG" passes, while "plot" and "out.d/plot" do not.
bool PictureName(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "png" || extension == "svg";
}

// A repeated option overrides its earlier value, but a second folder is an error.
ParsedOptions ParsePlotOptions(std::span<const std::string> args) {
  ParsedOptions parsed;
  PlotOptions& o = parsed.options;
  bool folder_given = false;
  const auto fail = [&](std::string message) {
    parsed.error = std::move(message);
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Moves i past the value, so the loop does not read it again as an argument. The value is
    // taken whatever it looks like, even with a leading "-".
    const auto operand = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-V" || arg == "--version") {
      o.version = true;
    } else if (arg == "--csv" || arg == "-o" || arg == "--from" || arg == "--to" || arg == "--size") {
      const auto value = operand();
      if (!value) return fail(std::string(arg) + " needs a value");
      if (arg == "--csv") {
        o.csv = *value;
      } else if (arg == "-o") {
        if (!PictureName(*value)) return fail("-o: " + *value + ": the name must end in .png or .svg");
        o.output = *value;
      } else if (arg == "--size") {
        // Splits at the first "x": "1000x600" gives "1000" and "600".
        const auto x = value->find('x');
        const auto width = x == std::string::npos ? std::nullopt : Side(std::string_view(*value).substr(0, x));
        const auto height = x == std::string::npos ? std::nullopt : Side(std::string_view(*value).substr(x + 1));
        if (!width || !height) {
          return fail("--size takes WIDTHxHEIGHT, each " + std::to_string(kMinSide) + " to " +
                      std::to_string(kMaxSide) + " pixels: " + *value);
        }
        o.width = *width;
        o.height = *height;
      } else {
        // For --to the time is stretched to the end of the unit it names, so "--to 2026-12-23"
        // keeps that whole day.
        const auto time = ParseUserTime(*value, arg == "--to");
        if (!time) return fail(std::string(arg) + " takes a time like 2026-12-23T17:40: " + *value);
        (arg == "--from" ? o.from : o.to) = time;
      }
    } else if (arg.size() > 1 && arg.front() == '-') {
      // A lone "-" and an empty argument do not come here; they are taken as the folder.
      return fail("unknown argument '" + std::string(arg) + "'");
    } else if (!folder_given) {
      o.folder = arg;
      folder_given = true;
    } else {
      return fail("more than one folder: " + std::string(arg));
    }
  }
  // Help and version skip the checks between options below, but a bad argument anywhere in the
  // pass has already failed.
  if (o.help || o.version) return parsed;
  if ((o.from || o.to) && !o.csv) return fail("--from and --to need --csv: the two fixed logs carry no time");
  // Compared as UTC, so the two may carry different offsets. The same day for both is accepted,
  // since --from means its first millisecond and --to its last.
  if (o.from && o.to && o.from->utc_ms > o.to->utc_ms) return fail("--from is after --to");
  return parsed;
}

}  // namespace plot
