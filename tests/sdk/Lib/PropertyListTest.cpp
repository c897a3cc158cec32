/*
 * Tests the property list that SharedImageSet keeps: keys stay in the order they were first set,
 * each with its latest text, and are looked up by exact key. Order, lookup and copying are tested
 * through SharedImageSet. detail::PropertyList is used directly with a counting key comparison, to
 * check that setting and finding do not search the whole list.
 */
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Lib/detail/PropertyList.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Velquari
{
	namespace
	{
		using Entries = std::vector<std::pair<std::string, std::string>>;

		/// Key equality that counts its calls in `*count`.
		struct CountingEqual
		{
			std::size_t* count = nullptr;
			bool operator()(const std::string& a, const std::string& b) const
			{
				// count must point at a counter before the list compares any keys; it is
				// dereferenced without a check.
				++*count;
				return a == b;
			}
		};

		struct SetCase
		{
			const char* what;
			Entries sets;
			Entries expected;
		};

		TEST(PropertyListTest, keepsTheOrderOfFirstSettingAndTheLatestText)
		{
			// Each case lists settings in order and the entries expected after them; keys match
			// byte for byte, so case, a trailing space, empty keys and embedded NULs all count.
			const std::vector<SetCase> cases = {
			    {"none", {}, {}},
			    {"one", {{"topDown", "1"}}, {{"topDown", "1"}}},
			    {"set again keeps its place",
			     {{"topDown", "1"}, {"name", "a"}, {"topDown", "0"}},
			     {{"topDown", "0"}, {"name", "a"}}},
			    {"the last of several settings",
			     {{"a", "1"}, {"a", "2"}, {"b", "x"}, {"a", "3"}, {"b", "y"}},
			     {{"a", "3"}, {"b", "y"}}},
			    {"keys differing in case or space are distinct",
			     {{"Key", "1"}, {"key", "2"}, {"key ", "3"}},
			     {{"Key", "1"}, {"key", "2"}, {"key ", "3"}}},
			    {"empty key and empty text", {{"", ""}, {"x", ""}, {"", "v"}}, {{"", "v"}, {"x", ""}}},
			    {"a key with a NUL inside",
			     {{std::string("a\0b", 3), "1"}, {"a", "2"}, {std::string("a\0b", 3), "3"}},
			     {{std::string("a\0b", 3), "3"}, {"a", "2"}}},
			};
			for (const SetCase& c : cases)
			{
				SharedImageSet set;
				for (const auto& [key, text] : c.sets)
					set.setProperty(key, text);
				EXPECT_EQ(set.properties(), c.expected) << c.what;
				for (const auto& [key, text] : c.expected)
				{
					const std::string* found = set.property(key);
					ASSERT_NE(found, nullptr) << c.what << ": " << key;
					EXPECT_EQ(*found, text) << c.what << ": " << key;
				}
				// A key never set gives null in every case, including the empty set.
				EXPECT_EQ(set.property("missing"), nullptr) << c.what;
			}
		}

		TEST(PropertyListTest, aCopyFindsItsKeysAndChangesAlone)
		{
			SharedImageSet original;
			for (int i = 0; i < 100; ++i)
				original.setProperty("key" + std::to_string(i), std::to_string(i));
			// The copy's key50 keeps index 50 after being changed, and the new key is appended as
			// the 101st entry.
			SharedImageSet copy(original);
			copy.setProperty("key50", "changed");
			copy.setProperty("new", "n");
			ASSERT_EQ(copy.properties().size(), 101u);
			EXPECT_EQ(copy.properties()[50], std::make_pair(std::string("key50"), std::string("changed")));
			EXPECT_EQ(*original.property("key50"), "50");
			EXPECT_EQ(original.property("new"), nullptr);

			SharedImageSet assigned;
			assigned.setProperty("old", "x");
			// Assignment replaces the whole list, so the target's own "old" key is gone.
			assigned = copy;
			assigned.setProperty("key99", "last");
			ASSERT_EQ(assigned.properties().size(), 101u);
			EXPECT_EQ(assigned.property("old"), nullptr);
			EXPECT_EQ(*assigned.property("key99"), "last");
			EXPECT_EQ(assigned.properties()[99].second, "last");
			EXPECT_EQ(*copy.property("key99"), "99");
		}

		TEST(PropertyListTest, keysAreComparedAboutOnceEachHoweverManyThereAre)
		{
			// A header may hold a million properties: a search through the list on every setting
			// compares n^2 / 2 keys (8 million here).
			constexpr std::size_t keys = 4096;
			std::size_t comparisons = 0;
			// Two set passes and two lookups per key: with hashed lookup, each found key costs
			// about one comparison and each absent key none, about 2 * 4096 = 8192, under the
			// bound of 8256; a scan of the list would need millions.
			detail::PropertyList<CountingEqual> list(CountingEqual{&comparisons});
			for (std::size_t i = 0; i < keys; ++i)
				list.set("key" + std::to_string(i), "first");
			for (std::size_t i = 0; i < keys; ++i)
				list.set("key" + std::to_string(i), std::to_string(i));
			for (std::size_t i = 0; i < keys; ++i)
			{
				const std::string* found = list.find("key" + std::to_string(i));
				ASSERT_NE(found, nullptr) << i;
				EXPECT_EQ(*found, std::to_string(i));
				EXPECT_EQ(list.find("other" + std::to_string(i)), nullptr) << i;
			}
			ASSERT_EQ(list.entries().size(), keys);
			EXPECT_EQ(list.entries()[keys - 1].first, "key" + std::to_string(keys - 1));
			// One comparison for each key found; a few more for keys of equal hash.
			EXPECT_LE(comparisons, 2 * keys + 64) << comparisons << " comparisons for " << keys << " keys";
		}
	}
}
