// The few socket calls the HTTP server makes itself, the same on every
// system: reads and writes that say plainly whether they would have waited,
// a bounded wait for input, and the shutdowns and options a connection
// needs. Asio binds, listens and accepts; everything after that goes through
// here, so that the server's own logic carries no system's spelling.
//
// Calls that take a socket never throw. After a call that reports `failed`,
// last_error_text() describes the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/peer_owner.h"

namespace gadri::connector::sockets {

using Socket = platform::NativeSocket;

// What one receive or send did.
enum class Io {
    done,         // `bytes` were moved (at least one)
    end,          // the peer closed its side (receive only)
    would_block,  // nothing could be moved without waiting
    interrupted,  // a signal came first: try again
    reset,        // the peer reset the connection
    failed,
};
struct IoResult {
    Io status;
    size_t bytes = 0;
};

// Takes what has arrived, up to `max` bytes, without waiting.
IoResult receive_now(Socket s, char* buf, size_t max);
// Sends from `data`, waiting for room up to the send time-out
// (set_send_timeout), or not at all without `wait`.
IoResult send_some(Socket s, const char* data, size_t size, bool wait);

enum class Ready { yes, timeout, interrupted, failed };
// Waits until input (or the end of it) is there, at most `timeout_ms`
// (negative: no bound). A wait may end early with `timeout`, so a caller
// looks at its own deadline and state again and waits anew; a thread that
// another closes to make room so notices within a fraction of a second.
Ready wait_readable(Socket s, int timeout_ms);

// True when unread bytes wait on the socket. Never waits, never takes them;
// safe from any thread.
bool bytes_waiting(Socket s);
// True once no more input can come: the peer closed its side, or the
// connection failed. Only the thread that reads the socket may ask.
bool input_ended(Socket s);

// Ends both directions, and wakes a thread that waits on the socket.
void shutdown_both(Socket s);
// Ends the sending direction: the peer reads the end after the reply.
void shutdown_send(Socket s);

void set_no_delay(Socket s);
// A send that finds no room for this long fails.
void set_send_timeout(Socket s, int seconds);

// Makes a listener's port this process's alone for as long as it listens.
// On Linux: SO_REUSEADDR, so that a restart binds at once while
// connections of the last run linger in TIME_WAIT (another process still
// cannot bind a port that is listened on). On Windows: SO_EXCLUSIVEADDRUSE,
// without which another program could bind the same port and take the
// requests. Returns the system's error, if any.
std::error_code claim_port(Socket listener);

// A socket error that Asio or this layer reported, as its std::errc value, so
// that callers compare portably: in the generic category on Linux; on
// Windows in a category of the same values whose texts are Linux's, as
// MinGW's C runtime has none for socket errors.
std::error_code to_generic(const std::error_code& ec);

// True when `ec` says the process has no descriptor or socket left.
bool out_of_sockets(const std::error_code& ec);

// One descriptor kept in reserve for the moment none is left: giving it up
// lets the listener take a waiting connection and close it, rather than
// leave it hanging in the backlog.
class Reserve {
  public:
    Reserve();
    ~Reserve();
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;
    // Accepts one waiting connection on `listener` and closes it, with the
    // reserve's help; takes the reserve again afterwards.
    void shed_one(Socket listener);

  private:
    std::intptr_t held_ = -1;  // a descriptor or socket; -1 for none
};

// The text of the last socket failure on this thread.
std::string last_error_text();

}  // namespace gadri::connector::sockets
