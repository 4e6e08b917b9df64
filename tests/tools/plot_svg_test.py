#!/usr/bin/env python3
"""teplota-plot's SVG parsed as XML: the picture's size in pixels, and the
two series as polylines whose points follow the readings and averages of the
logs on one scale, over the reading number or over the time, broken where
one run of the logger ends and another begins."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

PLOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "teplota-plot"
SVG = "{http://www.w3.org/2000/svg}"
READING_STROKE = "stroke:rgb(12.2%,46.7%,70.6%)"
AVERAGE_STROKE = "stroke:rgb(83.9%,15.3%,15.7%)"


def reading_line(text):
    return ("Namerena teplota je :" + text + " st.Celsia\r\n").encode()


def average_line(text):
    return ("Prumerna teplota po 5 merenich je:" + text + " st.Celsia\r\n").encode()


def pieces(root, stroke):
    """The longest stroked path of that colour, as the points of each of its
    pieces (each begins with a move)."""
    best = []
    for path in root.iter(SVG + "path"):
        if stroke not in path.get("style", ""):
            continue
        found = []
        for piece in re.findall(r"M[^M]*", path.get("d", "")):
            numbers = [float(n) for n in re.findall(r"-?\d+(?:\.\d+)?", piece)]
            found.append(list(zip(numbers[0::2], numbers[1::2])))
        if sum(map(len, found)) > sum(map(len, best)):
            best = found
    return best


def polyline(root, stroke):
    """The points of the longest stroked path of that colour."""
    return [point for piece in pieces(root, stroke) for point in piece]


def csv_row(seconds, kind, value):
    """A CSV log row `seconds` after 2026-12-23T17:40:00+01:00."""
    at = 17 * 3600 + 40 * 60 + seconds
    return "2026-12-23T%02d:%02d:%02d.000+01:00,%s,%.2f,%.2f" % (at // 3600, at // 60 % 60, at % 60, kind, value, value)


class PlotSvgTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="teplota-plot-svg-")
        self.dir = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def plot(self, *args):
        return subprocess.run([PLOT, *args], cwd=self.dir, capture_output=True, text=True, timeout=60)

    def check_scale(self, readings, averages, xs_of_readings, xs_of_averages, reading_points, average_points):
        """y is one linear function of the value for both series; x is one of
        the reading number or time."""
        low = readings.index(min(readings))
        high = readings.index(max(readings))
        (_, y0), (_, y1) = reading_points[low], reading_points[high]
        v0, v1 = readings[low], readings[high]
        (x0, _), (x1, _) = reading_points[0], reading_points[-1]
        t0, t1 = xs_of_readings[0], xs_of_readings[-1]
        for (x, y), v, t in list(zip(reading_points, readings, xs_of_readings)) + list(
            zip(average_points, averages, xs_of_averages)
        ):
            self.assertAlmostEqual(y, y0 + (v - v0) * (y1 - y0) / (v1 - v0), delta=0.5)
            self.assertAlmostEqual(x, x0 + (t - t0) * (x1 - x0) / (t1 - t0), delta=0.5)
        self.assertLess(y1, y0, "higher values are drawn higher up")

    def test_fixed_logs_over_the_reading_number(self):
        texts = ["021.0", "021.5", "022.0", "023.5", "022.5", "ab.c", "020.0", "019.5", "020.5", "021.0", "022.0"]
        self.write("teplota.txt", b"".join(reading_line(t) for t in texts))
        self.write("prumtep.txt", average_line("22.10") + average_line("16.20"))
        done = self.plot(".", "-o", "chart.svg")
        self.assertEqual(done.returncode, 0, done.stderr)
        root = ET.parse(os.path.join(self.dir, "chart.svg")).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        self.assertEqual((root.get("width"), root.get("height")), ("1000px", "600px"))
        self.assertEqual(root.get("viewBox"), "0 0 1000 600")

        # The text is glyphs: each use of one names a symbol the file defines.
        symbols = {symbol.get("id") for symbol in root.iter(SVG + "symbol")}
        uses = [use.get("{http://www.w3.org/1999/xlink}href") for use in root.iter(SVG + "use")]
        self.assertGreater(len(uses), len("teplota: readings 1 to 11 (no times: give --csv)"))
        self.assertTrue(all(href and href[1:] in symbols for href in uses))

        numbered = [(i + 1, float(t)) for i, t in enumerate(texts) if t != "ab.c"]
        readings_drawn = polyline(root, READING_STROKE)
        averages_drawn = polyline(root, AVERAGE_STROKE)
        self.assertEqual(len(readings_drawn), len(numbered), "the reading with no number is left out")
        self.assertEqual(len(averages_drawn), 2)
        self.check_scale([v for _, v in numbered], [22.1, 16.2], [n for n, _ in numbered], [5, 10],
                         readings_drawn, averages_drawn)

    def test_csv_log_over_the_time(self):
        seconds = [0, 10, 20, 30, 40, 100, 160, 220, 280, 340]  # unevenly spaced
        values = [21.0, 21.4, 22.0, 21.6, 21.0, 20.0, 19.0, 19.6, 20.4, 21.0]
        rows = ["time,kind,text,celsius"]
        for s, v in zip(seconds, values):
            rows.append("2026-12-23T17:%02d:%02d.000+01:00,reading,0%.1f,%.1f" % (40 + s // 60, s % 60, v, v))
            if s in (40, 340):
                rows.append("2026-12-23T17:%02d:%02d.000+01:00,average,21.40,21.40" % (40 + s // 60, s % 60))
        self.write("log.csv", ("\r\n".join(rows) + "\r\n").encode())
        done = self.plot("--csv", "log.csv", "-o", "chart.SVG", "--size", "800x500")
        self.assertEqual(done.returncode, 0, done.stderr)
        root = ET.parse(os.path.join(self.dir, "chart.SVG")).getroot()
        self.assertEqual((root.get("width"), root.get("height")), ("800px", "500px"))
        self.assertEqual(root.get("viewBox"), "0 0 800 500")
        readings_drawn = polyline(root, READING_STROKE)
        averages_drawn = polyline(root, AVERAGE_STROKE)
        self.assertEqual(len(readings_drawn), len(values))
        self.assertEqual(len(averages_drawn), 2)
        self.check_scale(values, [21.4, 21.4], seconds, [40, 340], readings_drawn, averages_drawn)

    def test_runs_of_the_logger_are_lines_apart(self):
        # Three runs appended to one CSV log: the first killed in the middle
        # of a row, the second an hour later, the third after the clock was
        # set back by half an hour.
        wiggle = [0.0, 0.4, 0.1, 0.6, 0.2, 0.7, 0.3, 0.5, 0.0, 0.4]
        starts = [0, 3600, -1800]
        rows = ["time,kind,text,celsius"]
        seconds, values, average_seconds, average_values = [], [], [], []
        for run, start in enumerate(starts):
            for i, w in enumerate(wiggle):
                at, value = start + 10 * i, 20.0 + run + w
                rows.append(csv_row(at, "reading", value))
                seconds.append(at)
                values.append(value)
                if i % 5 == 4:
                    average = round(sum(20.0 + run + v for v in wiggle[i - 4:i + 1]) / 5, 2)
                    rows.append(csv_row(at, "average", average))
                    average_seconds.append(at)
                    average_values.append(average)
            if run == 0:
                rows.append("2026-12-23T17:41:40.0")  # cut by the kill, ended by the next run
        self.write("log.csv", ("\r\n".join(rows) + "\r\n").encode())
        done = self.plot("--csv", "log.csv", "-o", "chart.svg", "--size", "800x400")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("line 14: expected 4 fields", done.stderr)
        root = ET.parse(os.path.join(self.dir, "chart.svg")).getroot()
        self.assertEqual((root.get("width"), root.get("height")), ("800px", "400px"))

        readings_drawn = pieces(root, READING_STROKE)
        averages_drawn = pieces(root, AVERAGE_STROKE)
        self.assertEqual([len(p) for p in readings_drawn], [10, 10, 10], "one line for each run")
        self.assertEqual([len(p) for p in averages_drawn], [2, 2, 2], "one line for each run")
        for piece in readings_drawn + averages_drawn:
            xs = [x for x, _ in piece]
            self.assertEqual(xs, sorted(xs), "within a run the time only goes on")
        self.check_scale(values, average_values, seconds, average_seconds,
                         polyline(root, READING_STROKE), polyline(root, AVERAGE_STROKE))

    def test_no_logs_is_an_error_and_no_picture(self):
        done = self.plot(".", "-o", "chart.svg")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "teplota-plot: teplota.txt: No such file or directory\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "chart.svg")))

    def test_unknown_argument_exits_2_with_a_hint(self):
        done = self.plot("--bogus")
        self.assertEqual(done.returncode, 2)
        self.assertIn("Try 'teplota-plot --help'", done.stderr)
        self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
