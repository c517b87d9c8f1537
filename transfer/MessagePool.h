// STAND-IN until private messages are built: the message pool as far as the
// peer protocol reaches it. Received texts and refusals are recorded in
// StandInCalls; texts are accepted while accepting is set.
#pragma once

class UserMeta;

class MessagePool {
 public:
  // A chat text from the user; false when refused (the peer is then told).
  // Task thread.
  static bool gotMessage(const UserMeta* user, const char* text);
  // The user does not take our messages. Task thread.
  static void notAccepting(const UserMeta* user);

  static inline bool accepting = true;
};
