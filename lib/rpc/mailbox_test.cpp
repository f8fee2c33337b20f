#include "rpc/mailbox.h"

#include <poll.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace rpc {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Mailbox, RingsTheLoopsDoorbellOncePerTakeWithItsConnection) {
  const std::shared_ptr<Doorbell> doorbell = Doorbell::Create();
  ASSERT_TRUE(doorbell);
  Mailbox first(doorbell, 7);
  Mailbox second(doorbell, 9);
  EXPECT_FALSE(Readable(doorbell->fd()));

  // Mail for two connections, the first twice: one ring each, until the loop takes the mail.
  first.Post(1, std::string("result"));
  first.Wake(3);
  first.Wake(3);
  second.Wake(5);
  EXPECT_TRUE(Readable(doorbell->fd()));
  EXPECT_EQ(doorbell->Take(), (std::vector<uint64_t>{7, 9}));
  EXPECT_FALSE(Readable(doorbell->fd()));

  const Mailbox::Mail mail = first.Take();
  ASSERT_EQ(mail.results.size(), 1u);
  EXPECT_EQ(mail.results[0].first, 1);
  EXPECT_EQ(mail.results[0].second.value(), "result");
  EXPECT_EQ(mail.woken_streams, (std::vector<int32_t>{3}));

  // The second's mail was not taken yet: more of it rings nothing. The first's was: its next
  // piece of mail rings again.
  second.Wake(6);
  EXPECT_FALSE(Readable(doorbell->fd()));
  first.Wake(3);
  EXPECT_TRUE(Readable(doorbell->fd()));
  EXPECT_EQ(doorbell->Take(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(second.Take().woken_streams, (std::vector<int32_t>{5, 6}));
}

}  // namespace
}  // namespace rpc
