/*
 * Tests the tree side of Properties. A block has a name, an ordered list of parameters each with
 * text and ordered attributes, and an ordered list of named sub-blocks whose names may repeat. The
 * tests cover insertion order and in-place replacement, attribute name rules, first and
 * all-of-name sub-block lookup, delete counts, deep copy and move, assignment from a block's own
 * sub-block, equality over every part in order, and clear. The last test runs a long random walk
 * of edits against a plain vector of pairs, so key lookup in large blocks must agree with a linear
 * search.
 */
#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

using Velquari::Properties;

namespace
{
	// Returns the names in the list's order, so order is part of every comparison made with it.
	std::vector<std::string> namesOf(const std::vector<const Properties*>& blocks)
	{
		std::vector<std::string> names;
		for (const Properties* b : blocks)
			names.push_back(b->name());
		return names;
	}

	// Sub-blocks "a", "b", "a", "c", "a" whose "index" parameter is their position.
	Properties interleaved()
	{
		// Repeats "a" among other names and records each block's position in "index", so lookups
		// can be checked by which block they return.
		Properties p("root");
		int index = 0;
		for (const char* name : {"a", "b", "a", "c", "a"})
			p.addSubProperties(name)->setParam("index", index++);
		return p;
	}

	// Returns -1 when the block has no readable "index", because param leaves the value unchanged
	// on failure.
	int indexOf(const Properties* block)
	{
		int index = -1;
		block->param("index", index);
		return index;
	}
}

TEST(PropertiesTree, ParametersKeepInsertionOrderAndReplaceInPlace)
{
	Properties p;
	p.setParam("c", 1);
	p.setParam("a", 2);
	p.setParam("b", 3);
	// Replacing "a" keeps its second place, even with a value of another type.
	p.setParam("a", std::string("replaced"));
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"c", "a", "b"}));
	EXPECT_EQ(*p.paramText("a"), "replaced");
	EXPECT_TRUE(p.contains("b"));
	EXPECT_FALSE(p.contains("d"));
	EXPECT_FALSE(p.paramText("d").has_value());

	EXPECT_TRUE(p.removeParam("c"));
	EXPECT_FALSE(p.removeParam("c"));
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"a", "b"}));
}

TEST(PropertiesTree, ReplacingAValueKeepsItsAttributes)
{
	Properties p;
	p.setParam("gain", 1.0);
	p.setParamAttribute("gain", "min", "0");
	// Setting a new value keeps the parameter's attributes.
	p.setParam("gain", 2.0);
	EXPECT_EQ(p.paramAttribute("gain", "min"), "0");
}

TEST(PropertiesTree, Attributes)
{
	Properties p;
	p.setParam("depth", 40.0);
	p.setParamAttribute("depth", "min", "1");
	p.setParamAttribute("depth", "max", "100");
	// Resetting "min" keeps its place before "max".
	p.setParamAttribute("depth", "min", "5");
	using Attributes = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(p.paramAttributes("depth"), (Attributes{{"min", "5"}, {"max", "100"}}));
	EXPECT_EQ(p.paramAttribute("depth", "max"), "100");
	EXPECT_FALSE(p.paramAttribute("depth", "step").has_value());
	EXPECT_FALSE(p.paramAttribute("missing", "min").has_value());
	EXPECT_TRUE(p.paramAttributes("missing").empty());
	// The double 40.0 is stored as "40".
	EXPECT_EQ(*p.paramText("depth"), "40");

	// An attribute for a missing key creates the parameter with empty text.
	p.setParamAttribute("label", "suffix", " mm");
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"depth", "label"}));
	EXPECT_EQ(*p.paramText("label"), "");
	EXPECT_EQ(p.paramAttribute("label", "suffix"), " mm");
}

TEST(PropertiesTree, AttributeNames)
{
	// Valid names include a namespace colon and non-ASCII letters. "name" is refused along with
	// malformed names, as the error message states.
	for (const char* valid : {"min", "values", "x-y.z", "_a", "ns:a", "A1", "\xc3\xa9t\xc3\xa9"})
		EXPECT_TRUE(Properties::isValidAttributeName(valid)) << valid;
	for (const char* invalid : {"", "name", "1a", "a b", "a<", "-x", ".x", "a=b", "a\"", "a\n"})
	{
		EXPECT_FALSE(Properties::isValidAttributeName(invalid)) << invalid;
		Properties p;
		p.setParam("key", 1);
		try
		{
			// An invalid name must throw std::invalid_argument with exactly the message below.
			p.setParamAttribute("key", invalid, "v");
			ADD_FAILURE() << "no exception for \"" << invalid << '"';
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_EQ(std::string(e.what()), "Invalid attribute name \"" + std::string(invalid) +
			                                     "\" for parameter \"key\": expected an XML name other than \"name\"");
		}
		// A refused call must add no attribute.
		EXPECT_TRUE(p.paramAttributes("key").empty());
	}
}

TEST(PropertiesTree, SubPropertiesCreatedOnRequestOnly)
{
	Properties p;
	// A lookup without the create flag returns null and adds nothing, so p stays empty.
	EXPECT_EQ(p.subProperties("sub"), nullptr);
	EXPECT_EQ(p.subProperties("sub", false), nullptr);
	EXPECT_TRUE(p.empty());

	Properties* created = p.subProperties("sub", true);
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(created->name(), "sub");
	EXPECT_TRUE(created->empty());
	// A second request with create returns the same block, not a new one.
	EXPECT_EQ(p.subProperties("sub", true), created);
	EXPECT_EQ(p.subPropertiesList().size(), 1u);
	const Properties& constP = p;
	// The const overload finds the existing block and returns null for one that does not exist.
	EXPECT_EQ(constP.subProperties("sub"), created);
	EXPECT_EQ(constP.subProperties("other"), nullptr);
}

TEST(PropertiesTree, RepeatedNamesKeepOrder)
{
	Properties p = interleaved();
	EXPECT_EQ(namesOf(p.subPropertiesList()), (std::vector<std::string>{"a", "b", "a", "c", "a"}));
	// subProperties returns the first block of a repeated name, here index 0.
	EXPECT_EQ(indexOf(p.subProperties("a")), 0);
	EXPECT_EQ(indexOf(p.subProperties("c")), 3);

	std::vector<int> indices;
	// subPropertiesAll returns every block of that name in list order.
	for (Properties* block : p.subPropertiesAll("a"))
		indices.push_back(indexOf(block));
	EXPECT_EQ(indices, (std::vector<int>{0, 2, 4}));
	const Properties& constP = p;
	EXPECT_EQ(constP.subPropertiesAll("a").size(), 3u);
	EXPECT_TRUE(constP.subPropertiesAll("z").empty());
}

TEST(PropertiesTree, DeleteSubPropertyReturnsCountAndKeepsTheRest)
{
	Properties p = interleaved();
	// The address of "b" is taken before deleting and compared afterwards.
	Properties* b = p.subProperties("b");
	// Returns how many blocks were removed: 3 for "a", then 0.
	EXPECT_EQ(p.deleteSubProperty("a"), 3);
	EXPECT_EQ(p.deleteSubProperty("a"), 0);
	EXPECT_EQ(p.deleteSubProperty("missing"), 0);
	EXPECT_EQ(namesOf(p.subPropertiesList()), (std::vector<std::string>{"b", "c"}));
	EXPECT_EQ(p.subProperties("b"), b);  // surviving blocks keep their address
	EXPECT_EQ(indexOf(p.subProperties("c")), 3);
}

TEST(PropertiesTree, AddSubPropertiesCopiesAndRenames)
{
	Properties source("original");
	source.setParam("x", 1);
	source.addSubProperties("inner")->setParam("y", 2);

	Properties p;
	// The copy takes the new name while the source keeps its own. Edits to the source afterwards
	// must not reach the copy, at any depth.
	Properties* added = p.addSubProperties("copy", source);
	EXPECT_EQ(added->name(), "copy");
	EXPECT_EQ(source.name(), "original");
	source.setParam("x", 5);
	source.subProperties("inner")->setParam("y", 6);
	int x = 0, y = 0;
	EXPECT_TRUE(added->param("x", x));
	EXPECT_TRUE(added->subProperties("inner")->param("y", y));
	EXPECT_EQ(x, 1);
	EXPECT_EQ(y, 2);
}

TEST(PropertiesTree, AddingATreeToItselfCopiesTheOldState)
{
	Properties p("self");
	p.setParam("x", 1);
	p.addSubProperties("child");
	// The added copy holds only "child", not "again", so it reflects the tree as it was before the
	// call.
	Properties* added = p.addSubProperties("again", p);
	EXPECT_EQ(namesOf(p.subPropertiesList()), (std::vector<std::string>{"child", "again"}));
	EXPECT_EQ(namesOf(added->subPropertiesList()), (std::vector<std::string>{"child"}));
}

TEST(PropertiesTree, CopiesAreDeep)
{
	Properties original = interleaved();
	Properties copy(original);
	EXPECT_EQ(copy, original);
	copy.subProperties("b")->setParam("index", 99);
	EXPECT_NE(copy, original);
	EXPECT_EQ(indexOf(original.subProperties("b")), 1);

	Properties assigned;
	assigned = original;
	EXPECT_EQ(assigned, original);
	// The assigned tree's sub-blocks are distinct objects from the original's.
	EXPECT_NE(assigned.subProperties("a"), original.subProperties("a"));

	// Assigning one of its own sub-blocks to a tree.
	Properties tree = interleaved();
	tree.subProperties("c")->addSubProperties("deep")->setParam("v", 7);
	// The source is owned by the tree being assigned. The result must still carry c's name, its
	// index and its deep block, so the source must survive until it has been copied.
	tree = *tree.subProperties("c");
	EXPECT_EQ(tree.name(), "c");
	EXPECT_EQ(indexOf(&tree), 3);
	int v = 0;
	EXPECT_TRUE(tree.subProperties("deep")->param("v", v));
	EXPECT_EQ(v, 7);

	// The moved-to block keeps the value 99 set in copy.
	Properties moved(std::move(copy));
	EXPECT_EQ(indexOf(moved.subProperties("b")), 99);
}

TEST(PropertiesTree, EqualityComparesEverythingInOrder)
{
	auto base = [] {
		Properties p("root");
		p.setParam("a", 1);
		p.setParam("b", 2);
		p.setParamAttribute("a", "min", "0");
		p.addSubProperties("x")->setParam("k", 1);
		p.addSubProperties("y");
		return p;
	};
	EXPECT_EQ(base(), base());

	struct Change
	{
		const char* what;
		void (*apply)(Properties&);
	};
	// Each change alters one part of the tree. Both != and == are checked, so the two operators
	// must agree.
	const Change changes[] = {
	    {"name", [](Properties& p) { p.setName("other"); }},
	    {"text", [](Properties& p) { p.setParam("a", 5); }},
	    {"attribute value", [](Properties& p) { p.setParamAttribute("a", "min", "1"); }},
	    {"extra attribute", [](Properties& p) { p.setParamAttribute("b", "max", "1"); }},
	    {"parameter order",
	     [](Properties& p) {
		     // Removes "a" and adds it back with the same text and attribute, so only its position
		     // (now after "b") differs.
		     p.removeParam("a");
		     p.setParam("a", 1);
		     p.setParamAttribute("a", "min", "0");
	     }},
	    {"extra parameter", [](Properties& p) { p.setParam("c", 3); }},
	    {"sub-block content", [](Properties& p) { p.subProperties("x")->setParam("k", 2); }},
	    {"sub-block name", [](Properties& p) { p.subProperties("y")->setName("z"); }},
	    {"sub-block order",
	     [](Properties& p) {
		     // "x" is copied before deletion and re-added at the end, so only sub-block order
		     // changes.
		     Properties x = *p.subProperties("x");
		     p.deleteSubProperty("x");
		     p.addSubProperties("x", x);
	     }},
	    {"extra sub-block", [](Properties& p) { p.addSubProperties("y"); }},
	};
	for (const Change& change : changes)
	{
		Properties p = base();
		change.apply(p);
		EXPECT_NE(p, base()) << change.what;
		EXPECT_FALSE(p == base()) << change.what;
	}
}

TEST(PropertiesTree, EmptyAndClear)
{
	Properties p("keep");
	EXPECT_TRUE(p.empty());
	p.setParam("a", 1);
	EXPECT_FALSE(p.empty());
	// clear removes parameters and sub-blocks but keeps the name, so the block equals a fresh one
	// of the same name.
	p.clear();
	EXPECT_TRUE(p.empty());
	p.addSubProperties("s");
	EXPECT_FALSE(p.empty());
	p.clear();
	EXPECT_TRUE(p.empty());
	EXPECT_EQ(p.name(), "keep");
	EXPECT_EQ(p, Properties("keep"));
}

// Blocks of many parameters find keys through an index kept beside the ordered list; a random walk
// of edits across that size, both ways, must read exactly like a plain list searched from the start.
TEST(PropertiesTree, ManyParametersReadLikeAnOrderedList)
{
	using Entry = std::pair<std::string, std::string>;
	// The plain list the block must always match, searched from the start by find.
	std::vector<Entry> reference;
	const auto find = [&](const std::string& key) {
		return std::find_if(reference.begin(), reference.end(), [&](const Entry& e) { return e.first == key; });
	};
	// Compares key order, each key's text and "tag" attribute, and contains for all 80 possible
	// keys, including absent ones. A failed ASSERT leaves only this lambda, so later steps still
	// run.
	const auto expectSame = [&](const Properties& p, int step) {
		std::vector<std::string> keys;
		for (const Entry& e : reference)
			keys.push_back(e.first);
		ASSERT_EQ(p.paramKeys(), keys) << "step " << step;
		for (const Entry& e : reference)
		{
			ASSERT_EQ(p.paramText(e.first), e.second) << "step " << step << ", key " << e.first;
			ASSERT_EQ(p.paramAttribute(e.first, "tag"), "t" + e.second) << "step " << step << ", key " << e.first;
		}
		for (int k = 0; k < 80; ++k)
		{
			const std::string key = "k" + std::to_string(k);
			ASSERT_EQ(p.contains(key), find(key) != reference.end()) << "step " << step << ", key " << key;
		}
	};

	Properties p;
	std::mt19937 random(7);
	// Grows to about 60 parameters, shrinks to a few, grows again: the index is built and dropped.
	for (int step = 0; step < 3000; ++step)
	{
		// Grows during steps 0–499, 1000–1499 and 2000–2499, and shrinks in between.
		const bool growing = (step / 500) % 2 == 0;
		// Keys come from k0 to k79, so sets often hit existing keys and removes often miss.
		const std::string key = "k" + std::to_string(random() % 80);
		const std::string value = std::to_string(step);
		// Of the eight outcomes, 3 set, 3 remove, 1 copies and reassigns, and 1 moves away and
		// back.
		switch (random() % 8)
		{
		case 0:
		case 1:
		case 2:
			// While shrinking, only existing keys are set, so the count can only fall.
			if (growing || find(key) != reference.end())
			{
				p.setParam(key, value);
				p.setParamAttribute(key, "tag", "t" + value);
				if (auto it = find(key); it != reference.end())
					it->second = value;
				else
					reference.emplace_back(key, value);
			}
			break;
		case 3:
		case 4:
		case 5:
		{
			const auto it = find(key);
			// removeParam must return true exactly when the reference holds the key.
			EXPECT_EQ(p.removeParam(key), it != reference.end()) << "step " << step;
			if (it != reference.end())
				reference.erase(it);
			break;
		}
		case 6:
		{
			// The copy, the reset to an empty block and the assignment back check that lookup
			// survives copying and replacement.
			Properties copy(p);
			p = Properties();
			p = copy;
			break;
		}
		default:
		{
			// The move away and back checks that lookup survives moves.
			Properties moved(std::move(p));
			p = std::move(moved);
			break;
		}
		}
		expectSame(p, step);
	}
	p.clear();
	reference.clear();
	expectSame(p, -1);
	// After clear, a single new key must still be found.
	p.setParam("k1", std::string("1"));
	p.setParamAttribute("k1", "tag", "t1");
	reference.emplace_back("k1", "1");
	expectSame(p, -2);
}
