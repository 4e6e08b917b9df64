#pragma once
// What a broker sends a publisher, looked at before anything is kept of
// it. A publisher subscribes to nothing, so the broker may send it only a
// CONNACK (first), PUBACKs, PINGRESPs and a DISCONNECT, each of a few
// bytes; anything else, or a packet that claims more than the largest
// taken, ends the connection before anything is allocated for it.
//
// The owner looks at what each read brought (Look()), in the order it
// came, and then tells how many packets it has taken whole (Read()); from
// that this follows where in the stream the owner stands: at the start of
// a packet, within one whose header was looked at, or within a header not
// yet whole.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host {

class MqttInbound {
 public:
  explicit MqttInbound(std::uint32_t largest) : largest_(largest) {}

  // Looks at `unread`, the bytes the owner has not taken yet, from where
  // it stands. Empty when all is right; else why the connection must end.
  std::string Look(std::span<const std::uint8_t> unread, bool accepted, bool tls);
  // The owner has taken `packets` packets whole since the last Look().
  void Read(int packets);

  // Packets looked at and whole in what Look() saw.
  int whole() const { return whole_; }

 private:
  // Checks the header at the start of `bytes`: its size once whole, 0 while
  // it is not, -1 when the connection must end (`why_` says why).
  long Header(std::span<const std::uint8_t> bytes, bool accepted, bool tls);

  const std::uint32_t largest_;
  bool connack_seen_ = false;
  // Where the owner stands: `rest_` bytes of a packet looked at still to
  // read, or the start of a header it has read (`header_`), or neither.
  long rest_ = 0;
  std::vector<std::uint8_t> header_;
  // From the last Look(): packets whole, and what followed them.
  int whole_ = 0;
  long tail_rest_ = 0;
  std::vector<std::uint8_t> tail_header_;
  std::string why_;
};

}  // namespace host
