/*
 * Tests composeShaderSource, which merges a shader source, a defines string and named include
 * definitions into one text. #line directives keep compiler messages pointing at the original line
 * and source string. sourceNames lists the strings by number, starting with "source". The expected
 * texts are exact, so they fix where defines and #line directives go and how errors are worded.
 */
#include <velquari/GL/ShaderSource.h>

#include "GlTest.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velquari::GL;
using Velquari::GL::Testing::exceptionMessage;

TEST(ShaderSource, DefinesFollowTheVersionLineAndLineNumbersStayThoseOfTheSource)
{
	const auto composed = composeShaderSource("// header\n#version 450 core\nvoid main() {}\n", "#define N 4", {});
	EXPECT_EQ(composed.text, "// header\n#version 450 core\n#define N 4\n#line 3 0\nvoid main() {}\n");
	EXPECT_EQ(composed.sourceNames, std::vector<std::string>{"source"});
}

TEST(ShaderSource, AMissingVersionBecomesGlsl450Core)
{
	// A source without a #version line gets "#version 450 core" first.
	EXPECT_EQ(composeShaderSource("void main() {}", "", {}).text, "#version 450 core\n#line 1 0\nvoid main() {}\n");
}

TEST(ShaderSource, IncludesAreSubstitutedRecursivelyWithTheirOwnSourceStrings)
{
	const IncludeDefinitions includes = {{"outer", "// outer\n#include \"inner\"\nfloat outer() { return inner(); }"},
	                                     {"inner", "float inner() { return 1.0; }\n"}};
	// Spaces around the # and after the name still count as an include line.
	const auto composed = composeShaderSource("#version 450\n  #  include \"outer\"  \nvoid main() {}\n", "", includes);
	EXPECT_EQ(composed.text, "#version 450\n"
	                         "#line 2 0\n"
	                         "#line 1 1\n"
	                         "// outer\n"
	                         "#line 1 2\n"
	                         "float inner() { return 1.0; }\n"
	                         "#line 3 1\n"
	                         "float outer() { return inner(); }\n"
	                         "#line 3 0\n"
	                         "void main() {}\n");
	EXPECT_EQ(composed.sourceNames, (std::vector<std::string>{"source", "outer", "inner"}));
}

TEST(ShaderSource, AnIncludeUsedTwiceKeepsItsSourceStringNumber)
{
	// Both uses of "a" get string number 1, so only two names are listed.
	const auto composed = composeShaderSource("#include \"a\"\n#include \"a\"\n", "", {{"a", "x"}});
	EXPECT_EQ(composed.text, "#version 450 core\n#line 1 0\n#line 1 1\nx\n#line 2 0\n#line 1 1\nx\n#line 3 0\n");
	EXPECT_EQ(composed.sourceNames.size(), 2u);
}

TEST(ShaderSource, OnlyWholeIncludeLinesAreSubstituted)
{
	// The first include is inside a comment and the second follows code on its line, so neither is
	// substituted and the text passes through after the header.
	const std::string source = "// #include \"a\"\nint x; #include \"a\"\n";
	EXPECT_EQ(composeShaderSource(source, "", {}).text, "#version 450 core\n#line 1 0\n" + source);
}

TEST(ShaderSource, AnUndefinedIncludeNamesItsLine)
{
	// The error names the line within the string that holds the include; for a nested include,
	// that is the definition's own line.
	EXPECT_EQ(exceptionMessage<std::runtime_error>([] { composeShaderSource("#version 450\n\n#include \"geo\"\n", "", {}); }),
	          "GL::Program: no definition for #include \"geo\" (line 3 of source)");
	EXPECT_EQ(exceptionMessage<std::runtime_error>(
	              [] { composeShaderSource("#include \"a\"\n", "", {{"a", "x\n#include \"b\""}}); }),
	          "GL::Program: no definition for #include \"b\" (line 2 of a)");
}

TEST(ShaderSource, AnIncludeCycleIsRefused)
{
	const IncludeDefinitions includes = {{"a", "#include \"b\""}, {"b", "#include \"a\""}};
	// The message lists the include path until a name repeats.
	EXPECT_EQ(exceptionMessage<std::runtime_error>([&] { composeShaderSource("#include \"a\"\n", "", includes); }),
	          "GL::Program: #include cycle: a -> b -> a");
}

TEST(ShaderSource, IncludesNameFollowsDefinitions)
{
	const IncludeDefinitions includes = {{"a", "#include \"b\""}, {"b", "#include \"a\""}};
	// includesName follows definitions transitively and stops on the a-b cycle; an undefined name
	// such as x simply yields false.
	EXPECT_TRUE(includesName("#include \"a\"", includes, "a"));
	EXPECT_TRUE(includesName("#include \"a\"", includes, "b"));
	EXPECT_FALSE(includesName("#include \"a\"", includes, "c"));
	EXPECT_FALSE(includesName("#include \"x\"", includes, "a"));
}
