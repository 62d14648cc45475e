#pragma once
// The TCP options every connection of ours gets, whichever end opened it.
namespace net {

// Nagle off: each side sends one small message per exchange and waits for the answer, which
// Nagle's algorithm would hold back for the peer's delayed acknowledgement.
void set_no_delay(int fd);

}  // namespace net
