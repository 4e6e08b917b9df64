/*
 * Feeds a telnet session hand-written byte streams and compares what comes out with exact expected
 * bytes. Decode drives the receiving side: it passes pieces through one TelnetComPort in order and
 * gathers line data, break positions, error bits and the answers owed to the server. The stream
 * table, the flood table, the option test and the cut test build on it, so they share its rule
 * that state left by one piece carries into the next. The sending side is tested by calling the
 * encoders directly, which append to a vector the test owns. Whether Begin ran first matters,
 * since it decides which options count as already asked for.
 */
#include "host/lines/net/telnet_com_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using host::TelnetComPort;
using namespace host::telnet;

// Echo, status, timing mark and terminal type are options the session does not want, so the cases
// use them to provoke refusals.
constexpr std::uint8_t kEcho = 1;
constexpr std::uint8_t kStatus = 5;
constexpr std::uint8_t kTimingMark = 6;
constexpr std::uint8_t kTerminalType = 24;
constexpr std::uint8_t kNop = 241;
// Codes from the server lie 100 above the client's: the rate goes out as command 1 in the settings
// test and its reply comes back as 101.
constexpr std::uint8_t kNotifyLineState = 106;
constexpr std::uint8_t kNotifyModemState = 107;
constexpr std::uint8_t kSetBaudRateReply = 101;

// The view made from a literal stops before its terminating NUL, so no stray 0 gets into a stream.
// Cases that need a NUL after a CR write it out as a byte of its own.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What a session made of a received stream, read in the given pieces.
struct Decoded {
  Bytes data;
  std::vector<std::size_t> breaks;  // positions in data
  // Error bits from all pieces together; which piece brought them is not kept.
  std::uint8_t line_errors = 0;
  // Answers from all pieces in order. The same vector goes to each Receive call, which therefore
  // has to append to it.
  Bytes reply;
};

// Pieces go through the caller's port, so a second call carries on from the state the first one
// left; the option test relies on that for its later rounds.
Decoded Decode(TelnetComPort& port, const std::vector<Bytes>& pieces) {
  Decoded decoded;
  // Copied on purpose: Receive rewrites the piece in place, and the cases' own bytes are const.
  for (Bytes piece : pieces) {
    const TelnetComPort::Received got = port.Receive(piece, decoded.reply);
    // Receive counts break positions from the start of its piece, so the data gathered so far is
    // added, and this has to happen before the piece's own data is appended. With "12" already
    // gathered, a break at 0 in a later piece is recorded as 2.
    for (const std::size_t position : got.breaks) decoded.breaks.push_back(decoded.data.size() + position);
    // After Receive the line data sits at the front of the piece, got.data bytes long; what lies
    // behind it is not line data.
    decoded.data.insert(decoded.data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got.data));
    decoded.line_errors |= got.line_errors;
  }
  return decoded;
}

// Filled in by position, so a new field in the middle would shift the values of the cases below.
// Trailing line_errors may be left out and is then 0.
struct StreamCase {
  // Becomes part of the test's name, which googletest limits to letters, digits and underscores
  // and wants unique within the suite.
  const char* name;
  bool begun;  // the client's opening went out first
  std::vector<Bytes> pieces;
  Bytes data;
  // Positions in `data` of the 0 bytes that stand for a break; a plain 0 from the line is not
  // listed.
  std::vector<std::size_t> breaks;
  Bytes reply;
  std::uint8_t line_errors = 0;
};

class TelnetStreamTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TelnetStreamTable, TakesTheStreamApart) {
  const StreamCase& c = GetParam();
  TelnetComPort port;
  Bytes opening;
  // The opening's bytes are thrown away; what counts is that the session now regards its options
  // as requested. The same WILL BINARY is then an answer and gets silence, while without Begin it
  // is an offer and gets DO.
  if (c.begun) port.Begin(opening);
  const Decoded decoded = Decode(port, c.pieces);
  EXPECT_EQ(decoded.data, c.data);
  EXPECT_EQ(decoded.breaks, c.breaks);
  EXPECT_EQ(decoded.reply, c.reply);
  EXPECT_EQ(decoded.line_errors, c.line_errors);
}

// The greeting ser2net sends on a telnet port whose device it cannot open,
// as it arrives.
const Bytes kServerGreeting = {kIac, kWill, kSuppressGoAhead, kIac, kDo,   kSuppressGoAhead, kIac, kWill, kEcho,
                               kIac, kDont, kEcho,            kIac, kDo,   kBinary,          kIac, kWill, kBinary,
                               kIac, kDo,   kComPort};

// A break shows up twice, as a 0 in the data and as its position: '1', break, '2' gives {'1', 0,
// '2'} and {1}. It is not an error bit, and the additional bits 0x60 and 0x01 in the line states
// must leave no trace. A subnegotiation counts only when it ends properly: one broken off by
// another command, or one too long, loses even the break it began with. WILL for the com port
// option is refused although DO is welcome, because the session offers that option from its own
// side only.
INSTANTIATE_TEST_SUITE_P(
    Streams, TelnetStreamTable,
    ::testing::Values(
        StreamCase{"PlainDataPassesThrough", true, {Text("0235\r0240\r")}, Text("0235\r0240\r"), {}, {}},
        StreamCase{"IacIacIsOneDataByte", true, {{'a', kIac, kIac, 'b'}}, {'a', 255, 'b'}, {}, {}},
        StreamCase{"IacIacSplitAcrossReads", true, {{'a', kIac}, {kIac, 'b'}}, {'a', 255, 'b'}, {}, {}},
        StreamCase{"SubnegotiationSplitAcrossReads",
                   true,
                   {{'1', kIac, kSb, kComPort}, {kSetBaudRateReply, 0, 0, 0x4B}, {0, kIac}, {kSe, '2'}},
                   Text("12"),
                   {},
                   {}},
        StreamCase{"DoubledIacInsideSubnegotiationIsPayload",
                   true,
                   {{kIac, kSb, kComPort, kSetBaudRateReply, 0, 0, 0, kIac, kIac, kIac, kSe, 'x'}},
                   Text("x"),
                   {},
                   {}},
        StreamCase{"LineStateBreakIsABreakInPlace",
                   true,
                   {{'1', kIac, kSb, kComPort, kNotifyLineState, kLineStateBreak | 0x60, kIac, kSe, '2'}},
                   {'1', 0, '2'},
                   {1},
                   {}},
        StreamCase{"LineStateErrorsAreReportedNotData",
                   true,
                   {{kIac, kSb, kComPort, kNotifyLineState, kLineStateParityError | kLineStateOverrun | 0x01, kIac,
                     kSe}},
                   {},
                   {},
                   {},
                   kLineStateParityError | kLineStateOverrun},
        StreamCase{"TelnetBreakSplitFromItsIac", true, {Text("12"), {kIac}, {kBreak, '3'}}, {'1', '2', 0, '3'}, {2}, {}},
        StreamCase{"OtherCommandsCarryNothing", true, {{'a', kIac, 241, kIac, 242, kIac, 249, 'b'}}, Text("ab"), {}, {}},
        StreamCase{"AnswersToOurRequestsAreNotAnswered",
                   true,
                   {{kIac, kDo, kComPort, kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead, kIac,
                     kDo, kSuppressGoAhead}},
                   {},
                   {},
                   {}},
        StreamCase{"OtherOptionsAreRefused",
                   true,
                   {{kIac, kWill, kEcho, kIac, kDo, kTerminalType, kIac, kWill, kComPort}},
                   {},
                   {},
                   {kIac, kDont, kEcho, kIac, kWont, kTerminalType, kIac, kDont, kComPort}},
        StreamCase{"RefusalOfWhatIsOffIsNotAnswered", true, {{kIac, kDont, kEcho, kIac, kWont, kEcho}}, {}, {}, {}},
        StreamCase{"ServerGreetingThenItsText",
                   true,
                   {Join({kServerGreeting, Text("Device open failure\r\n")})},
                   Text("Device open failure\r\n"),
                   {},
                   {kIac, kDont, kEcho}},
        StreamCase{"UnaskedOffersOfWhatWeWantAreAccepted",
                   false,
                   {{kIac, kWill, kBinary, kIac, kDo, kComPort, kIac, kDo, kSuppressGoAhead}},
                   {},
                   {},
                   {kIac, kDo, kBinary, kIac, kWill, kComPort, kIac, kWill, kSuppressGoAhead}},
        StreamCase{"WithdrawnOptionIsAcknowledgedOnce",
                   true,
                   {{kIac, kWill, kBinary, kIac, kWont, kBinary, kIac, kWont, kBinary}},
                   {},
                   {},
                   {kIac, kDont, kBinary}},
        StreamCase{"CrNulFromATextServerIsCr", true, {Text("0235\r"), {0}, Text("0240\r"), {0, 'x'}},
                   Text("0235\r0240\rx"), {}, {}},
        StreamCase{"CrNulFromABinaryServerIsData", true, {{kIac, kWill, kBinary, '\r', 0}}, {'\r', 0}, {}, {}},
        StreamCase{"CommandBreakingOffASubnegotiationIsTaken",
                   true,
                   {{kIac, kSb, kComPort, kNotifyLineState, kLineStateBreak, kIac, kWill, kEcho, 'z'}},
                   Text("z"),
                   {},
                   {kIac, kDont, kEcho}},
        StreamCase{"OverlongSubnegotiationIsDropped",
                   true,
                   {Join({{kIac, kSb, kComPort, kNotifyLineState, kLineStateBreak}, Bytes(200, 'q'), {kIac, kSe},
                          Text("ok")})},
                   Text("ok"),
                   {},
                   {}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The mask follows at once, without waiting for the server to agree to the option. Binary and
// suppress-go-ahead are requested in both directions, the com port option only as WILL.
TEST(TelnetComPort, BeginsWithTheOptionBinaryAndSuppressGoAheadThenTheLineStateMask) {
  TelnetComPort port;
  Bytes out;
  port.Begin(out);
  const Bytes expected = {kIac, kWill, kComPort, kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kSuppressGoAhead,
                          kIac, kWill, kSuppressGoAhead,
                          kIac, kSb, kComPort, 10, kLineStateErrors, kIac, kSe};  // SET-LINESTATE-MASK
  EXPECT_EQ(out, expected);
}

// The first number in `settings` is a divisor of 115200, not a rate: 6 gives 19200, which is
// 0x4B00 and goes out as 0, 0, 0x4B, 0.
struct SettingsCase {
  const char* name;
  machine::LineSettings settings;
  // Four bytes, highest first, already escaped: a value byte of 255 is written twice here, which
  // makes five.
  Bytes rate;  // SET-BAUDRATE's value as sent
  // As sent: size is the number of data bits; parity is 1 none, 2 odd, 3 even, 4 mark, 5 space;
  // stop is 1 or 2, and 3 for one and a half.
  std::uint8_t size, parity, stop;
};

class TelnetSettingsTable : public ::testing::TestWithParam<SettingsCase> {};

// Begin is not called: settings are encoded as long as the server has not refused the option. A
// fifth command, switching flow control off, follows the four in the name and is part of the
// expected bytes.
TEST_P(TelnetSettingsTable, SendsRateSizeParityStopInOrder) {
  const SettingsCase& c = GetParam();
  TelnetComPort port;
  Bytes out;
  port.EncodeLineSettings(c.settings, out);
  const Bytes expected = Join({{kIac, kSb, kComPort, 1}, c.rate, {kIac, kSe},
                               {kIac, kSb, kComPort, 2, c.size, kIac, kSe},
                               {kIac, kSb, kComPort, 3, c.parity, kIac, kSe},
                               {kIac, kSb, kComPort, 4, c.stop, kIac, kSe},
                               {kIac, kSb, kComPort, 5, kControlNoFlowControl, kIac, kSe}});
  EXPECT_EQ(out, expected);
}

// Rates are rounded down to whole bits per second: 115200 / 1047 is 110.03 and goes out as 110.
// Two stop bits mean code 2 with eight data bits but code 3 with five.
INSTANTIATE_TEST_SUITE_P(
    Settings, TelnetSettingsTable,
    ::testing::Values(
        SettingsCase{"Rate19200Framing8N1", {6, 8, machine::Parity::kNone, 1}, {0, 0, 0x4B, 0}, 8, 1, 1},
        SettingsCase{"Rate115200Framing7E1", {1, 7, machine::Parity::kEven, 1}, {0, 1, 0xC2, 0}, 7, 3, 1},
        SettingsCase{"OddParityTwoStopBits", {12, 8, machine::Parity::kOdd, 2}, {0, 0, 0x25, 0x80}, 8, 2, 2},
        SettingsCase{"MarkParity", {384, 7, machine::Parity::kMark, 1}, {0, 0, 0x01, 0x2C}, 7, 4, 1},
        SettingsCase{"SpaceParity", {384, 7, machine::Parity::kSpace, 1}, {0, 0, 0x01, 0x2C}, 7, 5, 1},
        SettingsCase{"FiveBitsTwoStopsIsOneAndAHalf", {1047, 5, machine::Parity::kNone, 2}, {0, 0, 0, 110}, 5, 1, 3},
        // 115200 / 451 rounds down to 255: the rate's last byte is IAC, doubled.
        SettingsCase{"RateByteEqualToIacIsDoubled", {451, 8, machine::Parity::kNone, 1}, {0, 0, 0, kIac, kIac}, 8, 1, 1},
        // Divisor 0 acts as 65536: 1 bit/s, never the 0 that asks for the present rate.
        SettingsCase{"DivisorZeroIsTheSlowestRate", {0, 8, machine::Parity::kNone, 1}, {0, 0, 0, 1}, 8, 1, 1}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// Each output gets a command of its own, DTR before RTS, so one call with (true, false) yields two
// complete subnegotiations. Break takes one command to start and another to end.
TEST(TelnetComPort, ModemOutputsAndBreakAreSetControl) {
  TelnetComPort port;
  Bytes out;
  port.EncodeModemOutputs(true, false, out);
  port.EncodeBreak(true, out);
  port.EncodeBreak(false, out);
  const Bytes expected = {kIac, kSb, kComPort, 5, kControlDtrOn,    kIac, kSe, kIac, kSb, kComPort, 5, kControlRtsOff,
                          kIac, kSe, kIac,     kSb, kComPort,       5,    kControlBreakOn, kIac, kSe, kIac, kSb, kComPort,
                          5,    kControlBreakOff, kIac, kSe};
  EXPECT_EQ(out, expected);
}

TEST(TelnetComPort, ARefusedOptionSendsNoMoreCommands) {
  TelnetComPort port;
  Bytes out;
  port.Begin(out);
  // Not const, because Receive works in place on what it is given.
  Bytes refusal = {kIac, kDont, kComPort};
  Bytes reply;
  (void)port.Receive(refusal, reply);
  // The DONT answers the session's own WILL, and answering an answer could set both ends replying
  // to each other without end.
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(port.com_port_refused());
  // The opening itself holds a com port command, the line-state mask, so it has to go before the
  // check that nothing more is sent.
  out.clear();
  port.EncodeLineSettings({6, 8, machine::Parity::kNone, 1}, out);
  port.EncodeModemOutputs(true, true, out);
  EXPECT_TRUE(out.empty());
}

// Four bytes become six before the agreement, with IAC doubled and a 0 after the CR, and five
// after it. IAC stays doubled in binary mode too, since it would otherwise start a command.
TEST(TelnetComPort, DataDoublesIacAndPadsCrUntilBinaryIsAgreed) {
  TelnetComPort port;
  Bytes opening;
  port.Begin(opening);
  const Bytes data = {'a', kIac, '\r', 'b'};
  Bytes before;
  port.EncodeData(data, before);
  EXPECT_EQ(before, (Bytes{'a', kIac, kIac, '\r', 0, 'b'}));

  // DO concerns what the client sends. The other direction is agreed with WILL BINARY, which
  // decides whether a received CR NUL keeps its NUL.
  Bytes agreed = {kIac, kDo, kBinary};
  Bytes reply;
  (void)port.Receive(agreed, reply);
  Bytes after;
  port.EncodeData(data, after);
  EXPECT_EQ(after, (Bytes{'a', kIac, kIac, '\r', 'b'}));
}

// A server that sends the same thing over and over, as a hostile or broken
// one does: `head` once, `pattern` kFloodRepeats times, `tail` once.
// Whatever the count, the answers are `reply` and the line data is `data`.
struct FloodCase {
  const char* name;
  bool begun;
  // Puts the session into a state the pattern then keeps it in, such as an open subnegotiation.
  Bytes head;
  Bytes pattern;
  // Closes what `head` opened, if anything, and ends with line data that has to come through.
  Bytes tail;
  // The whole answer to all repeats together, not to one.
  Bytes reply;
  Bytes data;
};

// Found by googletest through the argument's namespace; without it a failing case would be printed
// as a dump of the struct's raw bytes.
void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// Enough to span many reads: a six-byte pattern with the five-byte reading makes 120005 bytes, or
// 30 pieces.
constexpr std::size_t kFloodRepeats = 20000;

class TelnetFloodTable : public ::testing::TestWithParam<FloodCase> {};

TEST_P(TelnetFloodTable, AnswersStayFewAndTheDataAfterComesThrough) {
  const FloodCase& c = GetParam();
  Bytes stream = c.head;
  for (std::size_t i = 0; i < kFloodRepeats; ++i) stream.insert(stream.end(), c.pattern.begin(), c.pattern.end());
  stream.insert(stream.end(), c.tail.begin(), c.tail.end());
  // Read as a socket would hand it on: in pieces of 4 KiB, which cut
  // commands anywhere.
  std::vector<Bytes> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    // The last piece is usually short, hence the min. With a six-byte pattern and no head, the
    // first cut falls after 4096 bytes, four into a repeat, between an IAC and its verb.
    pieces.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 4096)));
  }
  TelnetComPort port;
  Bytes opening;
  if (c.begun) port.Begin(opening);
  const Decoded decoded = Decode(port, pieces);
  EXPECT_EQ(decoded.reply, c.reply);
  EXPECT_EQ(decoded.data, c.data);
  // Matters for the endless subnegotiation, whose payload starts with a break: dropped as too
  // long, it must not report one.
  EXPECT_TRUE(decoded.breaks.empty());
}

// Ends in a bare CR with nothing after it, so a session that held a CR back to see whether a NUL
// follows would come out one byte short.
const Bytes kReading = Text("0235\r");

// Once an option has been turned off it stays off, which is what bounds the replies. Unasked
// suppress-go-ahead gets WILL for the first DO and WONT for the first DONT, and the other 19999
// rounds get nothing: six bytes in all. In the last case each IAC pair is one payload byte, so the
// flood never closes the subnegotiation and only the tail's IAC SE does.
INSTANTIATE_TEST_SUITE_P(
    Floods, TelnetFloodTable,
    ::testing::Values(
        FloodCase{"UnwantedOptionsAskedForOverAndOver", true, {}, {kIac, kDo, kStatus, kIac, kWill, kTimingMark},
                  kReading, {kIac, kWont, kStatus, kIac, kDont, kTimingMark}, kReading},
        FloodCase{"UnwantedOptionsTurnedOnAndOff",
                  true,
                  {},
                  {kIac, kDo, kStatus, kIac, kDont, kStatus, kIac, kWill, kTimingMark, kIac, kWont, kTimingMark},
                  kReading,
                  {kIac, kWont, kStatus, kIac, kDont, kTimingMark},
                  kReading},
        // Agreed to, withdrawn, offered again: the withdrawal is answered
        // and the option stays off.
        FloodCase{"WantedOptionOfferedAndWithdrawn", true, {}, {kIac, kWill, kBinary, kIac, kWont, kBinary}, kReading,
                  {kIac, kDont, kBinary}, kReading},
        FloodCase{"WantedOptionRefusedAndOffered", true, {}, {kIac, kWont, kBinary, kIac, kWill, kBinary}, kReading,
                  {kIac, kDont, kBinary}, kReading},
        FloodCase{"ComPortRefusedAndAskedFor", true, {}, {kIac, kDont, kComPort, kIac, kDo, kComPort}, kReading,
                  {kIac, kWont, kComPort}, kReading},
        FloodCase{"UnaskedWantedOptionTurnedOnAndOff", false, {}, {kIac, kDo, kSuppressGoAhead, kIac, kDont,
                  kSuppressGoAhead}, kReading, {kIac, kWill, kSuppressGoAhead, kIac, kWont, kSuppressGoAhead}, kReading},
        FloodCase{"NoOperations", true, {}, {kIac, kNop}, kReading, {}, kReading},
        FloodCase{"ModemStateNotifications", true, {}, {kIac, kSb, kComPort, kNotifyModemState, 0xB0, kIac, kSe},
                  kReading, {}, kReading},
        FloodCase{"SubnegotiationWithoutEnd", true, {kIac, kSb, kComPort, kNotifyLineState}, {kLineStateBreak, 'q'},
                  Join({{kIac, kSe}, kReading}), {}, kReading},
        FloodCase{"SubnegotiationOfDoubledIacsWithoutEnd", true, {kIac, kSb, kComPort, kNotifyLineState},
                  {kIac, kIac}, Join({{kIac, kSe}, kReading}), {}, kReading}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Every option asked for, refused, offered and withdrawn, round after round:
// each answer is given at most once, and after the first round none at all.
TEST(TelnetComPort, EachOptionIsAnsweredAtMostOnceInEachDirection) {
  // 256 options with four verbs of three bytes each: 3072 bytes. Option 255 equals IAC, but
  // straight after a verb it is the option's number and is not doubled, in the requests or in the
  // answers.
  Bytes round;
  for (int option = 0; option < 256; ++option) {
    for (const std::uint8_t verb : {kDo, kDont, kWill, kWont}) {
      round.insert(round.end(), {kIac, verb, static_cast<std::uint8_t>(option)});
    }
  }
  TelnetComPort port;
  Bytes opening;
  port.Begin(opening);
  const Decoded first = Decode(port, {round});
  ASSERT_EQ(first.reply.size() % 3, 0u);
  // Verb and option of each answer seen; a failed insert means the same answer came twice.
  std::set<std::pair<std::uint8_t, std::uint8_t>> answers;
  for (std::size_t at = 0; at < first.reply.size(); at += 3) {
    ASSERT_EQ(first.reply[at], kIac);
    EXPECT_TRUE(answers.insert({first.reply[at + 1], first.reply[at + 2]}).second)
        << "answered twice: " << int(first.reply[at + 1]) << " " << int(first.reply[at + 2]);
  }
  // Every option is refused in both directions once: the ones asked for
  // when the server withdraws them, the rest when it first asks.
  EXPECT_EQ(answers.size(), 2u * 256u);
  // On the same port, so the refusals of the first round must be remembered.
  const Decoded later = Decode(port, {round, round, round});
  EXPECT_TRUE(later.reply.empty()) << later.reply.size() << " bytes answered";
}

// One stream with every construct the session carries over between reads:
// decoded whole, and cut in two at every place, it comes out the same.
TEST(TelnetComPort, DecodesTheSameWhereverTheReadsAreCut) {
  // Ends with a lone IAC, which is held for a next read and yields nothing. The second to last
  // subnegotiation-like break is not a break either: its line state is cut off by IAC WILL, so
  // only positions 3 and 5 remain.
  const Bytes stream = {'a', kIac, kIac, 'b', kIac, kBreak, 'c', kIac, kSb, kComPort, kNotifyLineState,
                        kLineStateBreak | kLineStateParityError, kIac, kSe, 'd', kIac, kSb, kComPort,
                        kSetBaudRateReply, 0, 0, kIac, kIac, 0, kIac, kSe, '\r', 0, 'e', kIac, kWill, kEcho,
                        kIac, kDo, kTerminalType, kIac, kNop, kIac, kSb, kComPort, kNotifyLineState,
                        kLineStateBreak, kIac, kWill, kStatus, 'f', '\r', kIac, kIac, kIac};
  TelnetComPort whole_port;
  // Data and breaks are pinned to literal values before anything is compared with them; otherwise
  // a fault common to all cuts would pass unseen.
  const Decoded whole = Decode(whole_port, {stream});
  ASSERT_EQ(whole.data, (Bytes{'a', 255, 'b', 0, 'c', 0, 'd', '\r', 'e', 'f', '\r', 255}));
  ASSERT_EQ(whole.breaks, (std::vector<std::size_t>{3, 5}));
  // Starts at 1 and stops short of the size, so both halves hold at least one byte. Each cut gets
  // a fresh port, as option answers depend on what was said before.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    TelnetComPort port;
    const Decoded split = Decode(port, {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                                        Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())});
    EXPECT_EQ(split.data, whole.data) << "cut at " << cut;
    EXPECT_EQ(split.breaks, whole.breaks) << "cut at " << cut;
    EXPECT_EQ(split.reply, whole.reply) << "cut at " << cut;
    EXPECT_EQ(split.line_errors, whole.line_errors) << "cut at " << cut;
  }
  // Single bytes put a read boundary inside every construct at once, where the loop above tries
  // one boundary at a time.
  std::vector<Bytes> bytes;
  for (const std::uint8_t byte : stream) bytes.push_back({byte});
  TelnetComPort byte_port;
  const Decoded one_by_one = Decode(byte_port, bytes);
  EXPECT_EQ(one_by_one.data, whole.data);
  EXPECT_EQ(one_by_one.breaks, whole.breaks);
  EXPECT_EQ(one_by_one.reply, whole.reply);
}

// Data encoded into limited room: whole bytes only, an IAC or a padded CR
// never cut from its second byte.
TEST(TelnetComPort, DataEncodedIntoLimitedRoomTakesWholeBytesOnly) {
  TelnetComPort port;
  const Bytes data = {'a', kIac, '\r', 'b'};
  // `taken` counts bytes of the input, `out` holds the encoded ones, and the two differ as soon as
  // something is doubled or padded.
  struct Room {
    std::size_t room;
    std::size_t taken;
    Bytes out;
  };
  // Binary is not agreed here, so CR needs two bytes as IAC does. With room 4, 'a' and the doubled
  // IAC use three; the CR does not fit in the last one, and encoding stops there instead of going
  // on to 'b', which would fit but arrive out of order.
  for (const Room& r : {Room{0, 0, {}}, Room{1, 1, {'a'}}, Room{2, 1, {'a'}}, Room{3, 2, {'a', kIac, kIac}},
                        Room{4, 2, {'a', kIac, kIac}}, Room{5, 3, {'a', kIac, kIac, '\r', 0}},
                        Room{6, 4, {'a', kIac, kIac, '\r', 0, 'b'}}, Room{100, 4, {'a', kIac, kIac, '\r', 0, 'b'}}}) {
    Bytes out;
    // The return value is where the caller has to resume in its data.
    EXPECT_EQ(port.EncodeData(data, out, r.room), r.taken) << "room " << r.room;
    EXPECT_EQ(out, r.out) << "room " << r.room;
  }
}

}  // namespace
