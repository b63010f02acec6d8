/*
 * Checks reference counting between GP holders and GPEnabled objects. Tracked counts live
 * instances in a static that most tests reset first, and its destructor looks at the holder it was
 * told to watch. AbandonedGP supplies a holder whose destructor never runs, so an object can die
 * while still counted; the error tests use it to reach the check made during destruction.
 */
#include "GSmartPointer.h"

#include <gtest/gtest.h>

#include <new>

#include "GException.h"

namespace {

// Counts live instances and remembers what its holder read while it died.
struct Tracked : GPEnabled {
  static int alive;
  const GP<Tracked> *watched = nullptr;
  bool holder_was_null = false;
  Tracked() { alive++; }
  // Copies have to be counted as well, since the destructor lowers the count for them too.
  Tracked(const Tracked &o) : GPEnabled(o) { alive++; }
  Tracked &operator=(const Tracked &) = default;
  ~Tracked() override {
    if (watched)
      holder_was_null = !*watched;
    // The member dies with the object, so the answer is kept in a static that the test can read
    // afterwards.
    last_holder_was_null = holder_was_null;
    alive--;
  }
  static bool last_holder_was_null;
};
int Tracked::alive = 0;
bool Tracked::last_holder_was_null = false;

// Storage for a GP that must never run its destructor: the object it names is
// destroyed under it on purpose.
struct AbandonedGP {
  alignas(GP<Tracked>) unsigned char raw[sizeof(GP<Tracked>)];
  // Placement new raises the count through a real GP, but nothing destroys that GP when the raw
  // bytes go out of scope.
  GP<Tracked> &hold(Tracked *p) { return *new (raw) GP<Tracked>(p); }
};

void expect_suspicious(const GException &exc, int line) {
  EXPECT_STREQ(exc.get_cause(), "Suspicious destruction of referenced GPEnabled object");
  EXPECT_STREQ(exc.get_file(), "..\\source\\GSmartPointer.cpp");
  EXPECT_EQ(exc.get_line(), line);
}

TEST(GP, CountsHoldersAndDestroysWithTheLast) {
  Tracked::alive = 0;
  Tracked *obj = new Tracked;
  EXPECT_EQ(obj->get_count(), 0);
  {
    GP<Tracked> a(obj);
    EXPECT_EQ(obj->get_count(), 1);
    {
      GP<Tracked> b(a);
      GP<Tracked> c;
      c = a;
      EXPECT_EQ(obj->get_count(), 3);
    }
    EXPECT_EQ(obj->get_count(), 1);
    EXPECT_EQ(Tracked::alive, 1);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(GP, SelfAssignmentKeepsTheObject) {
  Tracked::alive = 0;
  GP<Tracked> a(new Tracked);
  Tracked *obj = a;
  GP<Tracked> &alias = a;
  // Dropping the old object before taking the new one would bring the count to zero and delete it
  // here.
  a = alias;
  EXPECT_EQ(obj->get_count(), 1);
  a = obj;  // the object it already holds
  EXPECT_EQ(obj->get_count(), 1);
  EXPECT_EQ(a.get(), obj);
  EXPECT_EQ(Tracked::alive, 1);
}

TEST(GP, AssigningNullDestroysAndTheHolderIsAlreadyNull) {
  Tracked::alive = 0;
  GP<Tracked> a(new Tracked);
  a->watched = &a;
  a = nullptr;
  EXPECT_EQ(Tracked::alive, 0);
  // The holder has to be cleared before the object is deleted, or the destructor would see a
  // pointer to a dying object.
  EXPECT_TRUE(Tracked::last_holder_was_null);
  EXPECT_TRUE(!a);

  GP<Tracked> b(new Tracked);
  b->watched = &b;
  b.release();
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_TRUE(Tracked::last_holder_was_null);
}

TEST(GP, ReassignmentReleasesTheOldObject) {
  Tracked::alive = 0;
  GP<Tracked> a(new Tracked);
  GP<Tracked> keep(a);
  Tracked *first = a;
  a = new Tracked;
  // keep is now the only holder of the first object, so assigning to keep below destroys it.
  EXPECT_EQ(first->get_count(), 1);
  EXPECT_EQ(Tracked::alive, 2);
  keep = a;
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(a->get_count(), 2);
}

TEST(GPEnabled, CopyingAnObjectDoesNotCopyItsCount) {
  GP<Tracked> a(new Tracked);
  // If the count of 1 were copied, this local object would look held when it is destroyed at the
  // end of the test.
  Tracked copy(*a);
  EXPECT_EQ(copy.get_count(), 0);
  copy = *a;
  EXPECT_EQ(copy.get_count(), 0);
}

TEST(GPEnabled, DestroyingAHeldObjectIsSuspicious) {
  Tracked::alive = 0;
  AbandonedGP holder;
  bool caught = false;
  try {
    // The exception leaves the destructor when the try block ends, while the holder still counts
    // as one reference.
    Tracked on_stack;
    holder.hold(&on_stack);
  } catch (const GException &exc) {
    expect_suspicious(exc, 39);
    caught = true;
  }
  EXPECT_TRUE(caught);
  // The body of ~Tracked runs before the base class check throws, so the count has already
  // dropped.
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(GPEnabled, DestroyWhileHeldIsSuspicious) {
  Tracked::alive = 0;
  GP<Tracked> a(new Tracked);
  try {
    a->destroy();
    FAIL();
  } catch (const GException &exc) {
    expect_suspicious(exc, 46);
  }
  EXPECT_EQ(Tracked::alive, 1);  // nothing was deleted
}

TEST(GPEnabled, CheckStaysSilentWhileAnotherErrorPropagates) {
  Tracked::alive = 0;
  AbandonedGP holder;
  try {
    Tracked on_stack;
    holder.hold(&on_stack);
    // Unwinding destroys on_stack while it is held. A second exception leaving a destructor at
    // that point would terminate the program.
    throw GException("EOF", "..\\source\\ZPCodec.cpp", 645);
  } catch (const GException &exc) {
    EXPECT_STREQ(exc.get_cause(), "EOF");  // the first error, not the check's
  }
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
