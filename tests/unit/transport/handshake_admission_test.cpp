#include "transport/handshake_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

using Tickets = std::vector<std::unique_ptr<HandshakeAdmission::Ticket>>;

// Admits from `peer` until refused; returns how many were admitted.
size_t fill(HandshakeAdmission& admission, const std::string& peer, Tickets& into) {
  size_t admitted = 0;
  while (auto ticket = admission.admit(peer)) {
    into.push_back(std::move(ticket));
    ++admitted;
  }
  return admitted;
}

TEST(HandshakeAdmission, BoundsEachPeerAndTheTotal) {
  auto admission = HandshakeAdmission::create({.total = 20, .perPeer = 8});
  Tickets tickets;
  EXPECT_EQ(fill(*admission, "10.0.0.1", tickets), 8u);
  EXPECT_EQ(fill(*admission, "10.0.0.2", tickets), 8u);
  // The total runs out before the third peer's own bound.
  EXPECT_EQ(fill(*admission, "10.0.0.3", tickets), 4u);
  EXPECT_EQ(admission->inHandshake(), 20u);
  EXPECT_EQ(admission->admit("10.0.0.4"), nullptr);
  // Refusals take no place.
  EXPECT_EQ(admission->inHandshake(), 20u);
}

TEST(HandshakeAdmission, ReleasedTicketsFreeTheirPlacesForTheirPeerAndTheTotal) {
  auto admission = HandshakeAdmission::create({.total = 10, .perPeer = 8});
  Tickets first;
  Tickets second;
  ASSERT_EQ(fill(*admission, "10.0.0.1", first), 8u);
  ASSERT_EQ(fill(*admission, "10.0.0.2", second), 2u);
  first.pop_back();  // the place goes back to the total, so any peer may take it
  auto other = admission->admit("10.0.0.2");
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(admission->admit("10.0.0.1"), nullptr);
  other.reset();
  first.clear();
  EXPECT_EQ(admission->inHandshake(), 2u);
  EXPECT_EQ(fill(*admission, "10.0.0.1", first), 8u) << "the first peer's own bound is free again";
}

TEST(HandshakeAdmission, TicketsOutliveTheirAdmission) {
  auto admission = HandshakeAdmission::create();
  auto ticket = admission->admit("::1");
  ASSERT_NE(ticket, nullptr);
  admission.reset();
  ticket.reset();  // must not touch freed counts
}

}  // namespace
}  // namespace tavrin
