#pragma once
// What a pass does with the two readers of an alternate layer (two outbound layers of
// equal depth), which depends on the IP generation.

namespace velmo {

enum class AlternateReaders {
  // Both readers run in the layer's pass, side by side, the layer feeding both; a
  // reader outside the pass cannot be built.
  joined,
  // The generation runs chains only: the layer ends its sequence and hands its output
  // out, as a sequence's last layer does, and its readers start sequences of their own.
  handed_out,
};

}  // namespace velmo
