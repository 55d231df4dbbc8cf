#pragma once
// The few socket calls of the test servers and clients, on POSIX and on Winsock. Sockets are
// kept as int on both, as OpenSSL's SSL_set_fd takes them.
#include <cstddef>

namespace tavolin_test::sock {

// A socket listening on 127.0.0.1 at a free port (written to `port`); throws when it cannot.
int listen_loopback(int backlog, int& port);
// The next connection, or -1.
int accept_one(int listener);
// A connection to 127.0.0.1:port, or -1 when nothing listens there.
int connect_loopback(int port);
bool readable_within(int s, int ms);
// Received bytes; 0 at the end, negative on error or when the receive time limit passed.
long receive(int s, char* buf, std::size_t size);
// Sends everything; false when the peer went away (never a SIGPIPE).
bool send_all(int s, const char* data, std::size_t size);
void set_receive_timeout(int s, int seconds);
void shut_down(int s);
void close_socket(int s);
// Ends the sending side, reads what the peer still sends (for at most `ms`) and closes: a
// socket closed with unread bytes is reset, and a Windows peer then drops what it had not
// read yet, the end of the answer included.
void close_gracefully(int s, int ms = 2000);
// A thread that writes to a peer that went away gets an error, not SIGPIPE.
void block_sigpipe_on_this_thread();

}  // namespace tavolin_test::sock
