/*
 * Feeds Properties::fromXml three kinds of input: random strings, every prefix of a serialised
 * sample tree, and randomly edited copies of that serialisation. Every input goes through check,
 * which asks for one of two outcomes. Either fromXml fails and sets a non-empty error, or it
 * returns a tree whose own toXml output parses back to an equal tree. The generators use fixed
 * seeds, so each run sees the same inputs, and the label passed to check identifies a failing
 * case.
 */
#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <random>

using Velquari::Properties;

namespace
{
	// The tree holds an int, a vector of doubles, attribute values with characters XML must
	// escape, a string with a newline and a tab, two sibling blocks both named "rois", and a block
	// with nothing in it.
	Properties sampleTree()
	{
		Properties root("root");
		root.setParam("count", 12);
		root.setParam("values", std::vector<double>{0.5, -1e-3, 2});
		root.setParamAttribute("count", "min", "0");
		root.setParamAttribute("count", "suffix", " <mm> & \"x\"");
		Properties* sub = root.addSubProperties("sequence");
		sub->setParam("name", std::string("a & b < c\n\ttabbed"));
		sub->addSubProperties("rois")->setParam("points", std::vector<Eigen::Vector2d>{{0, 1}, {2, 3}});
		sub->addSubProperties("rois")->setParam("points", std::vector<Eigen::Vector2d>{{4, 5}});
		root.addSubProperties("empty");
		return root;
	}

	// Whatever fromXml makes of the input: no crash, the error is set exactly when it fails,
	// and an accepted tree survives its own round trip.
	void check(const std::string& input, const std::string& label)
	{
		// The preset value shows whether fromXml touched the string: a failure must replace it and
		// a success must clear it.
		std::string error = "sentinel";
		std::unique_ptr<Properties> tree = Properties::fromXml(input, &error);
		if (!tree)
		{
			EXPECT_FALSE(error.empty()) << label;
			EXPECT_NE(error, "sentinel") << label;
			return;
		}
		EXPECT_EQ(error, "") << label;
		std::string again;
		// A second parse of the tree's own output proves the parser accepted nothing that toXml
		// cannot write back the same way.
		auto back = Properties::fromXml(tree->toXml(), &again);
		ASSERT_NE(back, nullptr) << label << ": " << again;
		EXPECT_EQ(*back, *tree) << label;
	}

	// Even-numbered random cases draw from these markup characters and name letters, so they get
	// past the first tokens far more often than raw bytes would.
	const std::string xmlAlphabet = "<>/=\"' \n\t&;#![]-?xmlpropertiesnamepam01.CDATA";
}

TEST(PropertiesXmlFuzz, RandomBytes)
{
	std::mt19937_64 random(20240611);
	for (int n = 0; n < 3000; ++n)
	{
		// Lengths run from 0 to 255, so the empty input is among the cases.
		const size_t length = random() % 256;
		std::string input(length, '\0');
		const bool xmlish = n % 2 == 0;
		for (char& c : input)
			c = xmlish ? xmlAlphabet[random() % xmlAlphabet.size()] : static_cast<char>(random() & 0xff);
		check(input, "random case " + std::to_string(n));
	}
}

TEST(PropertiesXmlFuzz, TruncatedDocuments)
{
	const std::string xml = sampleTree().toXml();
	int accepted = 0;
	// The bound is inclusive, so both the empty prefix and the whole document are checked.
	for (size_t length = 0; length <= xml.size(); ++length)
	{
		const std::string prefix = xml.substr(0, length);
		check(prefix, "prefix of length " + std::to_string(length));
		// This parses each prefix again without an error pointer, which also exercises that path.
		accepted += Properties::fromXml(prefix) != nullptr;
	}
	// Only the whole document, with or without its final line break, is complete.
	EXPECT_EQ(accepted, 2);
}

TEST(PropertiesXmlFuzz, MutatedDocuments)
{
	const std::string xml = sampleTree().toXml();
	std::mt19937_64 random(987654321);
	// Delimiters, escape starters, a NUL, bytes outside ASCII, and line-ending and space
	// characters.
	static const char specialBytes[] = "<>&\"'/=!?[]\0\xff\x80#;\r\n ";
	const std::string specials(specialBytes, sizeof specialBytes - 1);  // with the NUL byte
	for (int n = 0; n < 5000; ++n)
	{
		std::string input = xml;
		const int edits = 1 + static_cast<int>(random() % 4);
		for (int e = 0; e < edits && !input.empty(); ++e)
		{
			const size_t at = random() % input.size();
			const char c = random() % 2 ? specials[random() % specials.size()] : static_cast<char>(random() & 0xff);
			// The edits are: overwrite a byte; delete up to 8 bytes; insert one byte; insert a
			// copy of up to 39 bytes taken from elsewhere in the input; or truncate at `at`.
			// std::string clamps counts that run past the end.
			switch (random() % 5)
			{
				case 0: input[at] = c; break;
				case 1: input.erase(at, 1 + random() % 8); break;
				case 2: input.insert(at, 1, c); break;
				case 3: input.insert(at, input.substr(random() % input.size(), random() % 40)); break;
				default: input.erase(at); break;
			}
		}
		// The label carries the edited input itself, so a failure shows what was parsed.
		check(input, "mutation " + std::to_string(n) + ":\n" + input);
	}
}
