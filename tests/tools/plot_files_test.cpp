// teplota-plot's readers: the two fixed logs, the CSV log and the times it
// takes, each with the errors and notes a user sees.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/plot/log_files.h"
#include "tools/plot/plot_time.h"

namespace {

using plot::ParseAverageLog;
using plot::ParseCsvLog;
using plot::ParseTemperatureLog;
using plot::RowKind;

std::string Reading(const std::string& text) { return "Namerena teplota je :" + text + " st.Celsia\r\n"; }
std::string Average(const std::string& text) { return "Prumerna teplota po 5 merenich je:" + text + " st.Celsia\r\n"; }
const std::string kHeader = "time,kind,text,celsius\r\n";

TEST(ReadingValue, ConvertsAsTheLoggerDoes) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"023.5", 23.5}, {"-12.3", -12.3}, {"234.", 234}, {".", 0},       {"-.", 0},        {" 12.3", 12.3},
      {"+01.5", 1.5},  {"1.2.3", {}},    {"A23.5", {}}, {"\n23.5", {}}, {"23\xF8.5", {}}, {"", {}},
      {"-", {}},       {"12 .", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plot::ReadingValue(c.text), c.value) << testing::PrintToString(c.text);
  }
}

TEST(TemperatureLog, EveryLineAsLoggedWithItsValue) {
  const std::string bytes = Reading("023.5") + Reading("\n23.5") + Reading(".") + Reading("1.2.3") + Reading("-12.3");
  const auto parsed = ParseTemperatureLog(bytes, "teplota.txt");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.items.size(), 5u);
  EXPECT_EQ(parsed.items[1].text, "\n23.5");
  EXPECT_FALSE(parsed.items[1].celsius);
  EXPECT_EQ(parsed.items[2].celsius, 0.0);
  EXPECT_FALSE(parsed.items[3].celsius);
  EXPECT_EQ(parsed.items[4].celsius, -12.3);
  EXPECT_TRUE(parsed.notes.empty());
}

TEST(TemperatureLog, LastLineCutShortIsLeftOutWithANote) {
  const std::string bytes = Reading("023.5") + Reading("023.6").substr(0, 20);
  const auto parsed = ParseTemperatureLog(bytes, "teplota.txt");
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.items.size(), 1u);
  ASSERT_EQ(parsed.notes.size(), 1u);
  EXPECT_EQ(parsed.notes[0], "teplota.txt: line 2 is cut short (\"Namerena teplota je \"), left out");
}

TEST(FixedLogs, LinesThatAreNotTheLoggersAreErrorsNamingTheLine) {
  const struct {
    std::string bytes;
    bool averages;
    std::string error;
  } cases[] = {
      {Reading("023.5") + "hello\r\n", false, "teplota.txt: line 2: not a reading line: \"hello\""},
      {Reading("023.56"), false, "teplota.txt: line 1: not a reading line: \"Namerena teplota je :023.56 st.Celsia\""},
      {Reading(""), false, "teplota.txt: line 1: not a reading line: \"Namerena teplota je : st.Celsia\""},
      {Average("23.70") + Average("x"), true, "prumtep.txt: line 2: not an average line: \"Prumerna teplota po 5 merenich je:x st.Celsia\""},
      {Average(""), true, "prumtep.txt: line 1: not an average line: \"Prumerna teplota po 5 merenich je: st.Celsia\""},
      {Reading("023.5"), true, "prumtep.txt: line 1: not an average line: \"Namerena teplota je :023.5 st.Celsia\""},
  };
  for (const auto& c : cases) {
    const std::string error = c.averages ? ParseAverageLog(c.bytes, "prumtep.txt").error
                                         : ParseTemperatureLog(c.bytes, "teplota.txt").error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(AverageLog, ValuesInOrder) {
  const auto parsed = ParseAverageLog(Average("23.70") + Average("-0.00") + Average("-12.30"), "prumtep.txt");
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.items, (std::vector<double>{23.7, 0.0, -12.3}));
}

TEST(CsvLog, RowsWithTheirTimesKindsTextsAndValues) {
  const std::string bytes = kHeader + "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n" +
                            "2026-12-23T17:40:02.000+01:00,reading,\"2,3.5\",\r\n" +
                            "2026-12-23T17:40:03.250-05:30,reading,\"\n2\"\"3.5\",\r\n" +
                            "2026-12-23T17:40:04.000+01:00,average,23.70,23.70\r\n";
  const auto parsed = ParseCsvLog(bytes, "log.csv");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.items.size(), 4u);
  EXPECT_EQ(parsed.items[0].time.utc_ms, 1798044001123);  // 2026-12-23T16:40:01.123Z
  EXPECT_EQ(parsed.items[0].time.offset_minutes, 60);
  EXPECT_EQ(parsed.items[0].celsius, 23.5);
  EXPECT_EQ(parsed.items[1].text, "2,3.5");
  EXPECT_FALSE(parsed.items[1].celsius);
  EXPECT_EQ(parsed.items[2].text, "\n2\"3.5");
  EXPECT_EQ(parsed.items[2].time.offset_minutes, -330);
  EXPECT_EQ(parsed.items[2].time.utc_ms, 1798044003250 + (6 * 60 + 30) * 60'000LL);
  EXPECT_EQ(parsed.items[3].kind, RowKind::kAverage);
  EXPECT_EQ(parsed.items[3].celsius, 23.7);
}

TEST(CsvLog, BrokenRowsAreErrorsNamingTheLine) {
  const std::string good = "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n";
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "log.csv: empty, not even the header time,kind,text,celsius"},
      {"time,kind,text\r\n" + good, "log.csv: line 1: the header is not time,kind,text,celsius: \"time,kind,text\\r\\n\""},
      {kHeader + good + "2026-12-23T17:40:02.000+01:00,reading,023.5\r\n",
       "log.csv: line 3: expected 4 fields (time,kind,text,celsius), found 3: "
       "\"2026-12-23T17:40:02.000+01:00,reading,023.5\\r\\n\""},
      {kHeader + good + "\r\n", "log.csv: line 3: expected 4 fields (time,kind,text,celsius), found 1: \"\\r\\n\""},
      {kHeader + "2026-12-23 17:40:01,reading,023.5,23.5\r\n",
       "log.csv: line 2: time \"2026-12-23 17:40:01\" is not like 2026-12-23T17:40:01.123+01:00"},
      {kHeader + "2026-02-30T17:40:01.123+01:00,reading,023.5,23.5\r\n",
       "log.csv: line 2: time \"2026-02-30T17:40:01.123+01:00\" is not like 2026-12-23T17:40:01.123+01:00"},
      {kHeader + "2026-12-23T17:40:01.123+01:00,mean,023.5,23.5\r\n",
       "log.csv: line 2: kind \"mean\" is neither reading nor average"},
      {kHeader + "2026-12-23T17:40:01.123+01:00,reading,023.5,23,5\r\n",
       "log.csv: line 2: expected 4 fields (time,kind,text,celsius), found 5: "
       "\"2026-12-23T17:40:01.123+01:00,reading,023.5,23,5\\r\\n\""},
      {kHeader + "2026-12-23T17:40:01.123+01:00,reading,023.5,warm\r\n",
       "log.csv: line 2: celsius \"warm\" is not a number"},
      {kHeader + "2026-12-23T17:40:01.123+01:00,average,23.70,\r\n", "log.csv: line 2: an average without its celsius"},
      {kHeader + good + "2026-12-23T17:40:01.123+01:00,reading,\"023.5,\r\n", "log.csv: line 3: a quoted field does not end"},
      {kHeader + "2026-12-23T17:40:01.123+01:00,reading,\"02\"3.5,\r\n", "log.csv: line 2: text after a quoted field"},
      {kHeader + "2026-12-23T17:40:01.123+01:00,reading,02\"3.5,\r\n",
       "log.csv: line 2: a quote inside a field that is not quoted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCsvLog(c.bytes, "log.csv").error, c.error) << testing::PrintToString(c.bytes);
  }
}

TEST(CsvLog, LastRowCutShortIsLeftOutWithANote) {
  const std::string bytes = kHeader + "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n2026-12-23T17:4";
  const auto parsed = ParseCsvLog(bytes, "log.csv");
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.items.size(), 1u);
  ASSERT_EQ(parsed.notes.size(), 1u);
  EXPECT_EQ(parsed.notes[0], "log.csv: line 3 is cut short (\"2026-12-23T17:4\"), left out");
}

class UserTime : public testing::Test {
 protected:
  // Local time one hour east of UTC, as the tests expect it.
  UserTime() : saved_(std::getenv("TZ") ? std::getenv("TZ") : "") {
    setenv("TZ", "XXX-1", 1);
    tzset();
  }
  ~UserTime() override {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  std::string saved_;
};

TEST_F(UserTime, FormsOfTimeInLocalTimeOrWithAnOffset) {
  const std::int64_t midnight_local = 1798066800000 - 86'400'000;  // 2026-12-23T00:00+01:00
  const struct {
    std::string text;
    bool end_of;
    std::int64_t utc_ms;
  } cases[] = {
      {"2026-12-23", false, midnight_local},
      {"2026-12-23", true, midnight_local + 86'400'000 - 1},
      {"2026-12-23T17:40", false, midnight_local + (17 * 60 + 40) * 60'000LL},
      {"2026-12-23 17:40", true, midnight_local + (17 * 60 + 41) * 60'000LL - 1},
      {"2026-12-23T17:40:01", false, midnight_local + ((17 * 60 + 40) * 60 + 1) * 1000LL},
      {"2026-12-23T17:40:01.123", true, midnight_local + ((17 * 60 + 40) * 60 + 1) * 1000LL + 123},
      {"2026-12-23T17:40Z", false, midnight_local + (18 * 60 + 40) * 60'000LL},
      {"2026-12-23T17:40-02:00", false, midnight_local + (20 * 60 + 40) * 60'000LL},
  };
  for (const auto& c : cases) {
    const auto time = plot::ParseUserTime(c.text, c.end_of);
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(time->utc_ms, c.utc_ms) << c.text;
  }
  for (const char* bad : {"", "yesterday", "2026-12-23T", "2026-12-23T17", "2026-13-01", "2026-12-23T24:00",
                          "2026-12-23T17:40:01.1", "2026-12-23T17:40+1", "2026-12-23 17:40 "}) {
    EXPECT_FALSE(plot::ParseUserTime(bad)) << bad;
  }
}

TEST(PlotTime, FormatsInTheInstantsOwnOffset) {
  EXPECT_EQ(plot::FormatLocal({1798044001123, 60}), "2026-12-23 17:40:01");
  EXPECT_EQ(plot::FormatLocal({1798044001123, -330}, false), "2026-12-23 11:10");
  EXPECT_EQ(plot::FormatOffset(60), "+01:00");
  EXPECT_EQ(plot::FormatOffset(-330), "-05:30");
  EXPECT_EQ(plot::FormatOffset(0), "+00:00");
}

}  // namespace
