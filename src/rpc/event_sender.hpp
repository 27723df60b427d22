#pragma once
// The cloneable sending end of the event channel: finished JSON texts for the
// stdout writer. A send never blocks and fails, handing the text back, only
// when the writer has ended.
#include <string>

#include "channel.hpp"

namespace tarvex {

using EventSender = Sender<std::string>;

}  // namespace tarvex
