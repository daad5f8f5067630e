// The shell's registry of shared state: looked up by type, made once.
#include "shell/state_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::shell {
namespace {

struct Settings {
  std::string text;
};
struct Other {};

// A second value of a type already present is refused, not swapped in, so code that fetched the
// state early and code that fetches it late see one object.
TEST(StateRegistry, LooksUpByTypeAndKeepsTheFirstValue) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<Settings>(), nullptr) << "nothing registered yet";

  auto first = std::make_shared<const Settings>(Settings{"first"});
  EXPECT_TRUE(registry.manage<Settings>(first));
  EXPECT_FALSE(registry.manage<Settings>(std::make_shared<const Settings>(Settings{"second"})));
  EXPECT_FALSE(registry.manage<Other>(nullptr)) << "an empty value is not state";

  EXPECT_EQ(registry.get<Settings>(), first) << "the same shared object, not a copy";
  EXPECT_EQ(registry.get<Other>(), nullptr);
  // Two counts: `first` here and the registry's own; the refused second value adds none.
  EXPECT_EQ(first.use_count(), 2) << "the registry holds one reference of its own";
}

}  // namespace
}  // namespace nimbra::shell
