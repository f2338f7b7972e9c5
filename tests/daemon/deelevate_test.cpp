/*
 * Checks how the user to drop to is picked from the environment, when a spawn as that user is
 * declined, and what environment the child gets. The target cases read a map instead of the
 * process environment, so they don't depend on who runs them. The last test covers the UTF-16
 * environment block, edited as one string of NUL-ended entries.
 */
#include "daemon/local/deelevate.h"

#include <gtest/gtest.h>

#include <map>

namespace qiv::deelevate {
namespace {

// The lambda owns a copy of the map, so the lookup outlives the argument. A missing key gives
// nullopt, distinct from a set but empty value.
perch::EnvLookup env_of(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DropTarget, TheUserWhoAskedForTheElevation) {
  auto sudo = drop_target(env_of({{"SUDO_UID", "1000"}, {"SUDO_GID", "1001"}, {"PKEXEC_UID", "2000"}}));
  ASSERT_TRUE(sudo);
  EXPECT_EQ(sudo->uid, 1000u);
  EXPECT_EQ(sudo->gid, 1001u);
  EXPECT_EQ(sudo->named_by, "SUDO_UID");
  auto pkexec = drop_target(env_of({{"PKEXEC_UID", "65534"}}));  // nobody has an account
  ASSERT_TRUE(pkexec);
  EXPECT_EQ(pkexec->uid, 65534u);
  EXPECT_EQ(pkexec->named_by, "PKEXEC_UID");
  // Unset, root, trailing junk and empty all mean no target.
  for (auto m : std::vector<std::map<std::string, std::string>>{
           {}, {{"SUDO_UID", "0"}}, {{"SUDO_UID", "12x"}}, {{"SUDO_UID", ""}}, {{"PKEXEC_UID", "0"}}})
    EXPECT_FALSE(drop_target(env_of(m)));
}

TEST(SpawnUnelevated, NothingForAnUnelevatedCallerOrNoOneToDropTo) {
  Context ctx;
  ctx.elevated = false;
  ctx.target = DropTarget{65534, 65534, "SUDO_UID"};
  auto r = spawn_unelevated("/bin/true", {}, ctx);
  ASSERT_TRUE(r);
  // Success holding false: having nothing to drop is no error.
  EXPECT_FALSE(*r);
  ctx.elevated = true;
  ctx.target.reset();
  r = spawn_unelevated("/bin/true", {}, ctx);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(SpawnUnelevated, ChildEnvironmentCarriesTheHomeRoot) {
  auto env = child_environment(DropTarget{65534, 65534, "SUDO_UID"}, "/srv/qiv");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env[0].name, "QIV_HOME");
  EXPECT_EQ(env[0].value, "/srv/qiv");
}

}  // namespace
}  // namespace qiv::deelevate

namespace qiv::deelevate {
namespace {

EnvBlock block(std::initializer_list<std::u16string> entries) {
  EnvBlock b;
  for (const auto& e : entries) b += e + u'\0';
  return b + u'\0';
}

TEST(EnvBlock, ExtrasReplaceEveryCaseOfTheirNameAndGoLast) {
  auto b = block({u"Path=C:\\w", u"qiv_home=old", u"=C:=C:\\", u"QIV_HOME=older"});
  EXPECT_EQ(env_block_pairs(b, {{"QIV_HOME", "D:\\h"}}), block({u"Path=C:\\w", u"=C:=C:\\", u"QIV_HOME=D:\\h"}));
  // Built by hand, since block({}) yields a single NUL.
  EnvBlock empty(2, u'\0');
  EXPECT_EQ(env_block_pairs(empty, {{"QIV_HOME", "x"}}), block({u"QIV_HOME=x"}));
  EXPECT_EQ(env_block_pairs(b, {}), b);
  // Just a pointer goes in, so the length has to come from the closing double NUL.
  EXPECT_EQ(env_block_to_vars(b.c_str()), b);
}

}  // namespace
}  // namespace qiv::deelevate
