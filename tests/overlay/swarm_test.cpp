// Clients run as real processes on loopback, each in its own directory with
// its own UDP port, find each other through their contact files and the
// "boot" command, keep what they learned in "contact.dat", and show it in
// the contact views.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ClientSwarm;
using swarm::ContactRecord;
using swarm::SwarmClient;
using testsupport::ScratchDir;
using testsupport::contains;
using testsupport::lines;

constexpr int kPatienceMs = 60000;
constexpr int kPollMs = 100;


// The contacts of a "vc" listing, whose lines read "<failures>) <ip>:<port>
// (<id>)", as "<ip>:<port> (<id>)": a request that timed out on a busy
// machine may count a failure against a live contact, which changes nothing
// of what is shown here.
std::set<std::string> contactLines(const std::string& listing) {
  std::set<std::string> out;
  for (const std::string& l : lines(listing)) {
    size_t at = l.find(") 127.0.0.1:");
    if (l.size() > 3 && at != std::string::npos) out.insert(l.substr(at + 2));
  }
  return out;
}

// Asks "vc" until the own leaf holds at least the wanted contacts and at
// least n in all; answers the last listing. Besides the others the leaf may
// hold the client itself: the others' boot answers carry their contacts,
// and the client is one of them.
std::string waitForContacts(SwarmClient& client, const std::set<std::string>& wanted, size_t n = 0) {
  std::string listing;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (!client.command("vc", " contacts\n") || !client.waitForPrompt()) return client.sinceMark();
    listing = client.sinceMark();
    std::set<std::string> have = contactLines(listing);
    if (have.size() >= n && std::includes(have.begin(), have.end(), wanted.begin(), wanted.end())) return listing;
    i4_sleep_ms(kPollMs);
  }
  return listing;
}

// A listing of the client's contacts holds every wanted one, and nothing
// beyond the allowed ones and the client itself.
void expectWithin(const std::set<std::string>& have, const std::set<std::string>& wanted,
                  std::set<std::string> allowed, const std::string& self) {
  allowed.insert(self);
  for (const std::string& l : wanted) EXPECT_TRUE(have.count(l)) << l;
  for (const std::string& l : have) EXPECT_TRUE(allowed.count(l)) << l;
}

void expectOnly(const std::set<std::string>& have, const std::set<std::string>& wanted, const std::string& self) {
  expectWithin(have, wanted, wanted, self);
}

// Runs a command whose effect the task thread reports later (a posted
// message), then a second one behind it: once the second has answered, the
// first one's lines have been printed and flushed with its prompt. Answers
// the output of both.
std::string commandAndSettle(SwarmClient& client, const std::string& line) {
  client.waitForPrompt();
  return client.settle(line);
}

// Asks "g" until the firewall test has decided (ten seconds after the start
// at the earliest); answers the last status line.
std::string decidedStatus(SwarmClient& client) {
  std::string status;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (!client.command("g", "Users: ") || !client.waitForPrompt()) return client.sinceMark();
    const std::vector<std::string> said = lines(client.sinceMark());
    status = said.empty() ? "" : said.front();
    if (status != "(unclear)") return status;
    i4_sleep_ms(kPollMs);
  }
  return status;
}

std::string contactLine(const SwarmClient& c) {
  return "127.0.0.1:" + std::to_string(c.port()) + " (" + swarm::hexId(c.id()) + ")";
}

std::set<std::string> othersOf(ClientSwarm& swarm, size_t i) {
  std::set<std::string> out;
  for (size_t j = 0; j < swarm.size(); ++j)
    if (j != i) out.insert(contactLine(swarm[j]));
  return out;
}

std::set<std::string> recordsAsLines(const std::vector<ContactRecord>& records) {
  std::set<std::string> out;
  for (const ContactRecord& r : records)
    out.insert(r.ip + ":" + std::to_string(r.port) + " (" + swarm::hexId(r.id) + ")");
  return out;
}

TEST(Swarm, SixClientsBootFromTheirContactFilesAndKeepThemForTheNextStart) {
  ScratchDir dir;
  ClientSwarm swarm(dir.path(), 6);
  for (size_t i = 0; i < swarm.size(); ++i) swarm.seedWithOthers(i);
  swarm.startAll();
  // A boot ends once five contacts sit in the own leaf (the estimate 5
  // exceeds 4): which of the others they are depends on the answers' picks.
  for (size_t i = 0; i < swarm.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::string listing = waitForContacts(swarm[i], {}, 5);
    EXPECT_EQ(listing.rfind("Contact List:\n", 0), 0u) << listing;
    expectWithin(contactLines(listing), {}, othersOf(swarm, i), contactLine(swarm[i]));
  }

  SwarmClient& first = swarm[0];
  // On loopback every client is reachable: the probes find it open and
  // agree on its address.
  EXPECT_EQ(decidedStatus(first), "(open)");
  // Counted once the tree holds every other client and, being open, the
  // client itself: a count taken earlier may grow under the later views.
  std::set<std::string> everyone = othersOf(swarm, 0);
  everyone.insert(contactLine(first));
  const size_t n = contactLines(waitForContacts(first, everyone)).size();
  EXPECT_EQ(n, swarm.size());
  const std::string count = std::to_string(n);
  const std::string users = std::to_string(n * 7 / 2);  // n x 3.5 users, truncated
  EXPECT_TRUE(contains(first.sinceMark(), "Contact List:\n" + count + " (0) contacts\n")) << first.sinceMark();
  ASSERT_TRUE(first.command("g", "Users: "));
  ASSERT_TRUE(first.waitForPrompt());
  // The own port is the peer door's, the own address what the probes saw.
  EXPECT_EQ(first.sinceMark(), "(open)\nID: " + swarm::hexId(first.id()) + "\n127.0.0.1:" +
                                   std::to_string(first.doorPort()) + "  (0.0.0.0:0)\n\nUsers: " + users +
                                   "   Files: 0\n> ");

  ASSERT_TRUE(first.command("getloc", "\n"));
  ASSERT_TRUE(first.waitForPrompt());
  EXPECT_EQ(first.sinceMark(), "bcp://127.0.0.1:" + std::to_string(first.doorPort()) + "\n> ");
  ASSERT_TRUE(first.command("vbud", "Buddies:\n"));
  ASSERT_TRUE(first.command("retest", "Retesting the firewall...\n"));
  EXPECT_EQ(decidedStatus(first), "(open)");

  ASSERT_TRUE(first.command("master", "Master mode on."));
  ASSERT_TRUE(first.command("g", "Users: "));
  EXPECT_TRUE(contains(first.sinceMark(), "\nBucket Depth: 0, Nodes in Bucket: " + count + "\nUsers: " + users))
      << first.sinceMark();
  ASSERT_TRUE(first.command("vcl", "*\n*******************\n"));
  EXPECT_EQ(first.sinceMark().rfind("*******************\n" + count + "*\n*******************\n", 0), 0u)
      << first.sinceMark();

  ASSERT_TRUE(swarm.quitAll());
  // The saved file holds the seeded contacts and what the tree learned.
  for (size_t i = 0; i < swarm.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    expectOnly(recordsAsLines(swarm::readContactFile(swarm[i].file("contact.dat"))), othersOf(swarm, i),
               contactLine(swarm[i]));
  }

  // The next start boots from the saved files alone.
  swarm.startAll();
  for (size_t i = 0; i < swarm.size(); ++i) {
    SCOPED_TRACE("restarted client " + std::to_string(i));
    expectWithin(contactLines(waitForContacts(swarm[i], {}, 5)), {}, othersOf(swarm, i), contactLine(swarm[i]));
  }
  EXPECT_TRUE(swarm.quitAll());
}

TEST(Swarm, TheBootCommandJoinsAClientWithoutContacts) {
  ScratchDir dir;
  ClientSwarm swarm(dir.path(), 8);
  // The answerer knows nobody at first; six others know only the answerer.
  // It listens before they start, so each one's boot request reaches it and
  // it takes every one in: a boot ends after its first answers, and
  // otherwise nothing makes two clients meet for many minutes.
  SwarmClient& answerer = swarm[1];
  answerer.start();
  ASSERT_TRUE(answerer.waitForPrompt());
  std::set<std::string> seeded;
  for (size_t i = 2; i < swarm.size(); ++i) {
    swarm::writeContactFile(swarm[i].file("contact.dat"), {answerer.asContact()});
    swarm[i].start();
    seeded.insert(contactLine(swarm[i]));
  }
  waitForContacts(answerer, seeded);

  SwarmClient& newcomer = swarm[0];
  newcomer.start();
  struct Case {
    const char* line;
    std::string answer;
  };
  const std::vector<Case> refused = {
      {"boot", "Invalid arguments"},
      {"boot 127.0.0.1", "Invalid arguments"},
      {"boot 127.0.0.1 0", "Invalid arguments"},
      {"boot 127.0.0.1 x", "Invalid arguments"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(newcomer.command(c.line, c.answer + "\n"));
  }
  newcomer.type("boot 127.0.0.1 " + std::to_string(answerer.port()));
  // The answer carries up to 22 random picks of the answerer's seven
  // contacts (the newcomer among them), so at least five all but surely,
  // and then the answerer's own record, whose address is not known yet, so
  // the tree refuses it: the boot succeeds once five are in.
  std::string listing = waitForContacts(newcomer, {}, 5);
  expectWithin(contactLines(listing), {}, seeded, contactLine(newcomer));
  // The answerer took the newcomer in too.
  EXPECT_TRUE(contains(waitForContacts(answerer, {contactLine(newcomer)}), contactLine(newcomer)));
  EXPECT_TRUE(swarm.quitAll());
}

TEST(Swarm, APortAnotherClientHoldsIsReportedAndUportOpensAnother) {
  ScratchDir dir;
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  SwarmClient holder(dir.file("holder"), settings);
  SwarmClient second(dir.file("second"), settings);
  holder.start();
  ASSERT_TRUE(holder.waitFor("> "));
  second.start();
  ASSERT_TRUE(second.waitFor("> "));
  EXPECT_EQ(second.out().rfind("ERROR: Couldn't create UDP socket.\nPlease check your proxy settings.\n", 0), 0u)
      << second.out();

  const std::string bootHolder = "boot 127.0.0.1 " + std::to_string(holder.port());
  EXPECT_TRUE(contains(commandAndSettle(second, bootHolder), "ERROR: UDP port not open.\n")) << second.out();

  uint16_t other = testsupport::freeUdpPort();
  while (other == holder.port()) other = testsupport::freeUdpPort();
  ASSERT_TRUE(second.command("uport " + std::to_string(other), "UDP port changed to " + std::to_string(other) + "\n"));
  ASSERT_TRUE(second.command("uport", std::to_string(other) + "\n"));
  // The help text keeps its words.
  ASSERT_TRUE(second.command("?", "uport #\n\tSets the UDP port that you listen for other clients on. Takes effect "
                                  "upon restart\n"));

  // Now both hear each other, and the holder was never deaf: it takes the
  // booting client in with its new port, and its answer, which picks that
  // client from its contacts, arrives there.
  second.type(bootHolder);
  const std::string movedSecond = "127.0.0.1:" + std::to_string(other) + " (" + swarm::hexId(second.id()) + ")";
  EXPECT_TRUE(contains(waitForContacts(holder, {movedSecond}), movedSecond));
  EXPECT_TRUE(contains(waitForContacts(second, {movedSecond}), movedSecond));
  EXPECT_EQ(second.quit(), 0);
  EXPECT_EQ(holder.quit(), 0);
}

TEST(Swarm, WithAProxyConfiguredTheOverlayRunsWithoutItsSocket) {
  ScratchDir dir;
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.proxyType = 1;
  settings.proxyHost = "127.0.0.1";
  settings.proxyPort = testsupport::freeTcpPort();
  SwarmClient client(dir.file("client"), settings);
  client.start();
  ASSERT_TRUE(client.waitFor("> "));
  EXPECT_EQ(client.out().rfind("ERROR: Couldn't create UDP socket.\nPlease check your proxy settings.\n", 0), 0u)
      << client.out();
  EXPECT_TRUE(contains(commandAndSettle(client, "boot 127.0.0.1 4000"), "ERROR: UDP port not open.\n"))
      << client.out();
  EXPECT_EQ(client.quit(), 0);
}

TEST(Swarm, AFirstStartDrawsItsPortAndTheNextStartKeepsIt) {
  ScratchDir dir;
  SwarmClient client(dir.file("client"), swarm::ClientSettings{});
  client.start();
  ASSERT_TRUE(client.command("uport", "\n"));
  int drawn = std::stoi(client.sinceMark());
  EXPECT_GE(drawn, 3000);
  EXPECT_LT(drawn, 13000);
  EXPECT_EQ(client.quit(), 0);

  client.start();
  ASSERT_TRUE(client.command("uport", "\n"));
  EXPECT_EQ(client.sinceMark().rfind(std::to_string(drawn) + "\n", 0), 0u) << client.sinceMark();
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace

// The "Got results." lines after the mark, one per answering node.
std::vector<std::string> resultLines(const std::string& output) {
  std::vector<std::string> out;
  for (const std::string& l : lines(output))
    if (l.rfind("Got results. (", 0) == 0) out.push_back(l);
  return out;
}

// A search's answers arrive after the prompt that follows its line, so the
// output no longer ends at a prompt: these type without waiting for one.
// Types line and waits for text after it.
bool typeAndWait(SwarmClient& client, const std::string& line, const std::string& text) {
  client.mark();
  client.type(line);
  return client.waitFor(text);
}

// Waits, a few seconds at most, until both nodes a search asks have told
// their counts, so that no late result of this search reaches the next one's
// list. A node that stays silent only makes the wait run out.
void settleSearch(SwarmClient& client) {
  for (testsupport::Deadline patience(5000); !patience.passed() && resultLines(client.sinceMark()).size() < 2;) i4_sleep_ms(50);
}

// The rows of a "vr" listing.
std::vector<std::string> resultRows(const std::string& listing) {
  std::vector<std::string> out;
  for (const std::string& l : lines(listing))
    if (l.size() > 3 && l[0] == '(' && std::isdigit(static_cast<unsigned char>(l[1]))) out.push_back(l);
  return out;
}

// Searches from client until its result list holds a row; answers the last
// "vr" listing. A record published a moment ago may not have reached the
// nodes closest to its key yet, so the search is repeated.
std::string searchUntilListed(SwarmClient& client, const std::string& line) {
  std::string listing;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    client.searchOnce(line);
    settleSearch(client);
    listing = client.settle("vr");
    if (!resultRows(listing).empty()) return listing;
    i4_sleep_ms(1000);
  }
  return listing;
}

TEST(Swarm, ARecordPublishedByOneClientIsFoundByKeywordFromAnother) {
  ScratchDir dir;
  ClientSwarm swarm(dir.path(), 20);
  for (size_t i = 0; i < swarm.size(); ++i) swarm.seedWithOthers(i);
  // The last client filters what the record's text tag holds.
  SwarmClient& filtering = swarm[19];
  testsupport::writeFile(filtering.file("filters.txt"), "lph\n");
  swarm.startAll();
  for (size_t i = 0; i < swarm.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_GE(contactLines(waitForContacts(swarm[i], {}, 5)).size(), 5u);
  }

  SwarmClient& publisher = swarm[0];
  ASSERT_TRUE(publisher.command("master", "Master mode on."));
  // The words are taken as typed: the key is the digest of "alpha".
  ASSERT_TRUE(publisher.command("testp alpha beta", "> "));

  SwarmClient& searcher = swarm[7];
  std::string listing = searchUntilListed(searcher, "s alpha");
  // Every node that held it sent it; it is listed once.
  EXPECT_EQ(resultRows(listing), std::vector<std::string>{"(1) alpha\t"}) << listing;
  // Each answering node tells its counts: the next entry and the entries
  // under the key.
  EXPECT_TRUE(typeAndWait(searcher, "s alpha", "Got results. (1,1)")) << searcher.sinceMark();
  settleSearch(searcher);

  // A second word travels as a condition that the answering node checks:
  // it still counts the entry under the key, but sends it only when it
  // matches.
  EXPECT_TRUE(typeAndWait(searcher, "s alpha zzz", "Got results. (1,1)")) << searcher.sinceMark();
  settleSearch(searcher);
  listing = searcher.settle("vr");
  EXPECT_TRUE(resultRows(listing).empty()) << listing;
  EXPECT_TRUE(contains(listing, "None.")) << listing;
  listing = searchUntilListed(searcher, "s alpha pha");
  EXPECT_EQ(resultRows(listing), std::vector<std::string>{"(1) alpha\t"}) << listing;

  // The word filter drops the record where it arrives.
  EXPECT_TRUE(typeAndWait(filtering, "s alpha", "Got results. (1,1)")) << filtering.sinceMark();
  settleSearch(filtering);
  listing = filtering.settle("vr");
  EXPECT_TRUE(resultRows(listing).empty()) << listing;
  EXPECT_TRUE(contains(listing, "None.")) << listing;

  EXPECT_TRUE(typeAndWait(searcher, "s ab", "Search string must be longer than 2 characters."));
  EXPECT_TRUE(swarm.quitAll());
}
