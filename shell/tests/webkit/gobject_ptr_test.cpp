// The owning GObject handle: every reference it takes is dropped exactly once.
#include <gtest/gtest.h>

#include <utility>

#include "webkit/gobject_ptr.hpp"

using korvel::webkit::GObjectPtr;

namespace {

guint refs(GObject* o) { return o->ref_count; }

// A plain object with a weak reference that says when it is finalised.
struct Watched {
  GObject* obj = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  bool gone = false;
  Watched() {
    g_object_weak_ref(obj, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &gone);
  }
};

TEST(GObjectPtr, AdoptedReferenceIsDroppedWithTheLastHandle) {
  Watched w;
  {
    auto a = GObjectPtr<GObject>::adopt(w.obj);
    EXPECT_EQ(refs(w.obj), 1u);
    {
      GObjectPtr<GObject> copy = a;  // a reference of its own
      EXPECT_EQ(refs(w.obj), 2u);
      GObjectPtr<GObject> moved = std::move(copy);  // the same reference, handed over
      EXPECT_EQ(refs(w.obj), 2u);
      EXPECT_FALSE(copy);
      EXPECT_EQ(moved.get(), w.obj);
    }
    EXPECT_EQ(refs(w.obj), 1u);
    EXPECT_FALSE(w.gone);
  }
  EXPECT_TRUE(w.gone);
}

TEST(GObjectPtr, SharedReferenceLeavesTheOwnersOwn) {
  Watched w;
  { auto s = GObjectPtr<GObject>::share(w.obj); EXPECT_EQ(refs(w.obj), 2u); }
  EXPECT_EQ(refs(w.obj), 1u);
  EXPECT_FALSE(w.gone);
  g_object_unref(w.obj);
  EXPECT_TRUE(w.gone);
}

TEST(GObjectPtr, AssignmentDropsTheReferenceItReplaces) {
  Watched first, second;
  auto h = GObjectPtr<GObject>::adopt(first.obj);
  h = GObjectPtr<GObject>::adopt(second.obj);
  EXPECT_TRUE(first.gone);
  EXPECT_FALSE(second.gone);
  h = h;  // self-assignment keeps the one reference
  EXPECT_EQ(refs(second.obj), 1u);
  h = GObjectPtr<GObject>();
  EXPECT_TRUE(second.gone);
  EXPECT_FALSE(GObjectPtr<GObject>::share(nullptr));
}

}  // namespace
