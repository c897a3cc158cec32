/*
 * Checks the GLSL transform text returned by frameGeometryTransformGlsl. It must match the
 * FrameGeometryTransform.glsl source byte for byte and declare both entry points with the float
 * real type and no version line. After comments and preprocessor lines are stripped, it may use
 * only constructs that GLSL and C++ share. code and identifiers are small tokenisers that the last
 * test runs over the stripped text.
 */
#include <velquari/US/FrameGeometryGlsl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Velquari;

namespace
{
	/// The GLSL text without its line comments and preprocessor lines.
	std::string code()
	{
		std::istringstream in(frameGeometryTransformGlsl());
		std::string line, out;
		// Drops only lines whose first character is '#'. Every other line is cut at its first "//"
		// and keeps the code before it.
		while (std::getline(in, line))
			if (line.rfind("#", 0) != 0)
				out += line.substr(0, line.find("//")) + "\n";
		return out;
	}

	// Collects maximal runs of letters, digits and underscores that start with a letter or
	// underscore. Digits before a letter are skipped one by one, so a literal such as 1e5 yields
	// the identifier e5.
	std::vector<std::string> identifiers(const std::string& text)
	{
		std::vector<std::string> found;
		for (std::size_t i = 0; i < text.size();)
		{
			if (std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_')
			{
				const std::size_t start = i;
				while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
					++i;
				found.push_back(text.substr(start, i - start));
			}
			else
				++i;
		}
		return found;
	}
}

TEST(FrameGeometryGlsl, EmbedsTheSourceFile)
{
	const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/sdk/US/include/velquari/US/FrameGeometryTransform.glsl";
	// Binary mode keeps line endings exactly as stored, so the comparison is byte for byte.
	std::ifstream file(path, std::ios::binary);
	ASSERT_TRUE(file) << path;
	std::stringstream text;
	text << file.rdbuf();
	EXPECT_EQ(frameGeometryTransformGlsl(), text.str());
}

TEST(FrameGeometryGlsl, DeclaresTheEntryPointsInFloat)
{
	const std::string text = frameGeometryTransformGlsl();
	EXPECT_NE(text.find("vec2 fgNormalizedToMm(int type, vec2 uv, vec4 params)"), std::string::npos);
	EXPECT_NE(text.find("vec2 fgMmToNormalized(int type, vec2 p, vec4 params)"), std::string::npos);
	EXPECT_NE(text.find("#define FG_REAL float"), std::string::npos);
	EXPECT_EQ(text.find("#version"), std::string::npos) << "an include must not carry its own version";
}

TEST(FrameGeometryGlsl, KeepsToTheCommonSubsetOfGlslAndCpp)
{
	const std::string text = code();
	// No qualifiers, types or names that only one of the two languages has.
	for (const std::string& word : identifiers(text))
		for (const char* banned : {"in", "out", "inout", "double", "float", "std", "const", "for", "while", "uniform",
		                           "mix", "fract", "mod", "atan2", "asin", "acos", "M_PI"})
			EXPECT_NE(word, banned);

	const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
	const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
	for (std::size_t i = 0; i < text.size();)
	{
		// A word starts with a letter or underscore. Digits inside it, as in vec2, belong to the
		// word and are not read as a number.
		if (isWordChar(text[i]) && !std::isdigit(static_cast<unsigned char>(text[i])))
		{
			while (isWordChar(at(i)))
				++i;
			// Component access only as .x .y .z .w: no swizzles.
			if (at(i) == '.')
			{
				std::size_t end = i + 1;
				while (isWordChar(at(end)))
					++end;
				// end - i includes the dot, so 2 means exactly one character follows it; a member
				// such as .xy fails.
				EXPECT_EQ(end - i, 2u) << text.substr(i, 12);
				i = end;
			}
		}
		else if (std::isdigit(static_cast<unsigned char>(text[i])))
		{
			// Number literals carry a decimal point, except the type codes compared with ==.
			const std::size_t start = i;
			bool real = false;
			// A literal counts as real if any dot appears among its digits. The exponent is then
			// skipped so its digits are not read as a second literal.
			while (std::isdigit(static_cast<unsigned char>(at(i))) || at(i) == '.')
				real |= text[i++] == '.';
			if (at(i) == 'e' || at(i) == 'E')
			{
				i += (at(i + 1) == '-' || at(i + 1) == '+') ? 2 : 1;
				while (std::isdigit(static_cast<unsigned char>(at(i))))
					++i;
			}
			if (!real)
			{
				// An integer literal passes only if the eight characters before it are "type == ",
				// as in type == 2. The failure message shows the 40 characters around it.
				EXPECT_EQ(text.substr(start >= 8 ? start - 8 : 0, 8), "type == ")
				    << text.substr(start >= 20 ? start - 20 : 0, 40);
			}
		}
		else
			++i;
	}
}
