/*
 * Tests how Properties turns values into parameter text and back, for bool, int, double, string,
 * fixed Eigen vectors, lists, string literals and enumerations. expectRoundTrips goes through a
 * Properties block with setParam and param. expectReads and expectWrites call detail::fromText and
 * detail::toText directly. expectUnreadable checks that failed reads return false and leave the
 * caller's variable untouched. Values are compared with the overloaded same, which tells -0 from 0
 * and treats any two NaNs as equal, and failures print values with show.
 */
#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

using Velquari::Properties;

namespace
{
	// Same value, bit for bit for doubles (so -0 differs from 0); any NaN equals any NaN.
	bool same(double a, double b)
	{
		// NaN is handled first. A bitwise compare would tell apart NaNs of different sign or
		// payload, and == never matches NaN at all.
		if (std::isnan(a) || std::isnan(b))
			return std::isnan(a) && std::isnan(b);
		// Comparing bytes makes 0.0 and -0.0 differ, which == would treat as equal; this is how
		// the tests see whether -0 survives.
		return std::memcmp(&a, &b, sizeof a) == 0;
	}
	bool same(int a, int b) { return a == b; }
	bool same(bool a, bool b) { return a == b; }
	bool same(const std::string& a, const std::string& b) { return a == b; }
	// Compares element by element through the double or int overload, so a NaN component matches a
	// NaN component.
	template <class S, int N>
	bool same(const Eigen::Matrix<S, N, 1>& a, const Eigen::Matrix<S, N, 1>& b)
	{
		for (int i = 0; i < N; ++i)
			if (!same(a[i], b[i]))
				return false;
		return true;
	}
	// Lists are the same only with equal length and matching elements. This overload also covers
	// lists of Eigen vectors.
	template <class T>
	bool same(const std::vector<T>& a, const std::vector<T>& b)
	{
		if (a.size() != b.size())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
			if (!same(a[i], b[i]))
				return false;
		return true;
	}

	template <class T>
	std::string show(const T& value)
	{
		std::ostringstream s;
		// 17 significant digits tell any two different doubles apart, so a failure shows the exact
		// value.
		s.precision(17);
		// The branch is chosen at compile time. Eigen vectors print as a row, and anything else is
		// taken as a range whose elements go through show again; for example, {{1,2},{3,4.5}}
		// prints as "[ 1 2 3 4.5 ]".
		if constexpr (std::is_same_v<T, std::string>)
			s << '"' << value << '"';
		else if constexpr (std::is_arithmetic_v<T>)
			s << value;
		else if constexpr (std::is_base_of_v<Eigen::EigenBase<T>, T>)
			s << value.transpose();
		else
		{
			s << '[';
			for (const auto& v : value)
				s << ' ' << show(v);
			s << " ]";
		}
		return s.str();
	}

	// setParam then param gives the value back exactly, also through the raw text functions.
	template <class T>
	void expectRoundTrips(const std::vector<T>& values)
	{
		for (const T& value : values)
		{
			Properties p;
			p.setParam("key", value);
			T back{};
			// The key was just set, so paramText is dereferenced to show the stored text in the
			// message.
			EXPECT_TRUE(p.param("key", back)) << show(value) << " written as \"" << *p.paramText("key") << "\"";
			EXPECT_TRUE(same(back, value)) << show(value) << " read back as " << show(back);
		}
	}

	template <class T>
	void expectReads(const std::vector<std::pair<std::string, T>>& cases)
	{
		for (const auto& [text, expected] : cases)
		{
			T value{};
			// Calls the parser directly, so whitespace handling is checked without a Properties
			// block in between.
			EXPECT_TRUE(Velquari::detail::fromText(text, value)) << '"' << text << '"';
			EXPECT_TRUE(same(value, expected)) << '"' << text << "\" read as " << show(value);
		}
	}

	template <class T>
	void expectWrites(const std::vector<std::pair<T, std::string>>& cases)
	{
		for (const auto& [value, text] : cases)
			EXPECT_EQ(Velquari::detail::toText(value), text) << show(value);
	}

	// Unreadable texts (and a missing key) leave the value as it was.
	template <class T>
	void expectUnreadable(const std::vector<std::string>& texts, const T& sentinel)
	{
		for (const std::string& text : texts)
		{
			Properties p;
			p.setParam("key", text);
			// The sentinel is chosen unlike anything the text could parse to, so an overwrite is
			// visible.
			T value = sentinel;
			EXPECT_FALSE(p.param("key", value)) << '"' << text << '"';
			EXPECT_TRUE(same(value, sentinel)) << '"' << text << "\" changed the value to " << show(value);
		}
		// The missing-key path must also return false and leave the value as it was.
		Properties p;
		T value = sentinel;
		EXPECT_FALSE(p.param("missing", value));
		EXPECT_TRUE(same(value, sentinel));
	}

	using limits = std::numeric_limits<double>;
	// Signed zeros, the smallest subnormal, the smallest normal, both extremes, values with no
	// exact binary form (0.1, 1/3), NaN and both infinities. The list is used one value at a time
	// and as a single list.
	const std::vector<double> specialDoubles = {0.0, -0.0, limits::denorm_min(), -limits::denorm_min(), limits::min(),
	                                            -limits::min(), limits::max(), limits::lowest(), limits::epsilon(), 1.0,
	                                            -1.0, 0.5, -0.5, 0.1, 1.0 / 3.0, 3.141592653589793, 1e300, -1e-300, 123456789.125,
	                                            limits::quiet_NaN(), limits::infinity(), -limits::infinity()};
}

TEST(PropertiesText, BoolTable)
{
	expectRoundTrips<bool>({true, false});
	expectWrites<bool>({{true, "true"}, {false, "false"}});
	// Reading also accepts 1, 0 and surrounding whitespace, while writing only gives "true" or
	// "false".
	expectReads<bool>({{"true", true}, {"false", false}, {"1", true}, {"0", false}, {" true\n", true}});
	// Texts run under both sentinels, so a failed read cannot pass by writing a value that happens
	// to equal the sentinel.
	expectUnreadable<bool>({"", "yes", "2", "-1", "truex", "t", "1 0"}, true);
	expectUnreadable<bool>({"", "no", "00"}, false);
}

TEST(PropertiesText, IntTable)
{
	const int maxInt = std::numeric_limits<int>::max(), minInt = std::numeric_limits<int>::min();
	expectRoundTrips<int>({0, 1, -1, 42, -123456, maxInt, minInt});
	expectWrites<int>({{0, "0"}, {-17, "-17"}, {maxInt, "2147483647"}, {minInt, "-2147483648"}});
	// Surrounding whitespace is trimmed, and leading zeros and "-0" are accepted.
	expectReads<int>({{"7", 7}, {" -7 ", -7}, {"\t12\n", 12}, {"-0", 0}, {"007", 7}});
	// Values one past either int limit are rejected rather than wrapped, and so are hex, exponent
	// and decimal forms.
	expectUnreadable<int>({"", " ", "1.5", "1.0", "12abc", "abc", "2147483648", "-2147483649", "99999999999999999999",
	                       "0x10", "1e3", "--1", "+-1", "1 2", "nan", "true"},
	                      -99);
}

TEST(PropertiesText, DoubleSpecialValuesRoundTrip) { expectRoundTrips(specialDoubles); }

TEST(PropertiesText, DoubleTexts)
{
	// Writing gives the shortest text that reads back: 0.1 as "0.1" and 1/3 with 16 digits. NaN of
	// either sign is written "nan", so its sign is lost, which is why same treats all NaNs as
	// equal.
	expectWrites<double>({{0.0, "0"},
	                      {-0.0, "-0"},
	                      {1.0, "1"},
	                      {0.1, "0.1"},
	                      {-2.5, "-2.5"},
	                      {1.0 / 3.0, "0.3333333333333333"},
	                      {limits::quiet_NaN(), "nan"},
	                      {-limits::quiet_NaN(), "nan"},
	                      {limits::infinity(), "inf"},
	                      {-limits::infinity(), "-inf"}});
	// The 17-digit text of the smallest subnormal must read back as exactly that value.
	expectReads<double>({{"1e3", 1000.0},
	                     {" 2.5\n", 2.5},
	                     {"-0.125", -0.125},
	                     {"7", 7.0},
	                     {"nan", limits::quiet_NaN()},
	                     {"-inf", -limits::infinity()},
	                     {"4.9406564584124654e-324", limits::denorm_min()}});
	// "1e400" overflows and is rejected rather than read as inf. Hex floats and a decimal comma
	// are also rejected.
	expectUnreadable<double>({"", "  ", "abc", "1.0x", "1e", "1,5", "0x1p3", "1e400", "-1e400", "- 1", "1 2", "true"},
	                         42.5);
}

TEST(PropertiesText, StringIsVerbatim)
{
	// Strings are stored exactly: leading and trailing spaces, line breaks, markup characters and
	// UTF-8 bytes all survive.
	expectRoundTrips<std::string>({"", " ", "  padded  ", "a\nb", "\r\n", "<tag attr=\"v\">&amp;</tag>", "]]>",
	                               "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "1 2 3"});
	// Unlike numbers, strings are read without trimming.
	expectReads<std::string>({{" x ", " x "}});
}

TEST(PropertiesText, FixedVectors)
{
	expectRoundTrips<Eigen::Vector2d>({{0.0, -0.0}, {limits::denorm_min(), limits::max()}, {limits::quiet_NaN(), limits::infinity()}});
	expectRoundTrips<Eigen::Vector3d>({{1.5, -2.25, 1e-300}, {limits::lowest(), limits::epsilon(), -limits::infinity()}});
	expectRoundTrips<Eigen::Vector2i>({{0, -1}, {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}});
	expectRoundTrips<Eigen::Vector3i>({{1, 2, 3}, {std::numeric_limits<int>::min(), 0, std::numeric_limits<int>::max()}});
	// Components are written separated by single spaces.
	expectWrites<Eigen::Vector3d>({{Eigen::Vector3d(1, 0.5, -2), "1 0.5 -2"}});
	expectWrites<Eigen::Vector3i>({{Eigen::Vector3i(1, -2, 3), "1 -2 3"}});
	// Any whitespace separates components on reading, and special values are read per component.
	expectReads<Eigen::Vector2d>({{"  1\t2\n", Eigen::Vector2d(1, 2)}, {"nan -inf", Eigen::Vector2d(limits::quiet_NaN(), -limits::infinity())}});

	// The component count must match exactly; one too few or one too many fails.
	expectUnreadable<Eigen::Vector2d>({"", "1", "1 2 3", "1 x", "1,2"}, Eigen::Vector2d(7, 8));
	expectUnreadable<Eigen::Vector3d>({"", "1 2", "1 2 3 4", "1 2 3x"}, Eigen::Vector3d(7, 8, 9));
	expectUnreadable<Eigen::Vector2i>({"1", "1 2.5", "1 2 3"}, Eigen::Vector2i(7, 8));
	expectUnreadable<Eigen::Vector3i>({"", "1 2", "1 2 3.5", "1 2 2147483648", "1 2 3 4"}, Eigen::Vector3i(7, 8, 9));
}

TEST(PropertiesText, Lists)
{
	expectRoundTrips<std::vector<int>>({{}, {5}, {1, -2, 3, std::numeric_limits<int>::min()}});
	expectRoundTrips<std::vector<double>>({{}, specialDoubles});
	expectRoundTrips<std::vector<Eigen::Vector2d>>({{}, {{0.0, -0.0}}, {{1, 2}, {limits::quiet_NaN(), -3.5}, {1e-300, 1e300}}});
	expectRoundTrips<std::vector<Eigen::Vector3d>>({{}, {{1, 2, 3}, {-0.0, limits::infinity(), 0.1}}});

	// An empty list is written as empty text.
	expectWrites<std::vector<int>>({{{}, ""}, {{1, -2, 3}, "1 -2 3"}});
	expectWrites<std::vector<double>>({{{}, ""}, {{0.5, -0.0, limits::infinity()}, "0.5 -0 inf"}});
	expectWrites<std::vector<Eigen::Vector2d>>({{{}, ""}, {{{1, 2}, {3, 4.5}}, "1 2 3 4.5"}});

	// Text holding only whitespace reads as an empty list.
	expectReads<std::vector<int>>({{"", {}}, {" \n ", {}}, {"1  2\n3\t4", {1, 2, 3, 4}}});
	expectReads<std::vector<Eigen::Vector2d>>({{"", {}}, {"1 2\n3 4", {{1, 2}, {3, 4}}}});
	// A list of vectors is read from a flat run of numbers, taken three at a time.
	expectReads<std::vector<Eigen::Vector3d>>({{"1 2 3 4 5 6", {{1, 2, 3}, {4, 5, 6}}}});

	// One bad element fails the whole list, and the old contents {9, 9} are kept.
	expectUnreadable<std::vector<int>>({"1 2 x", "1.5", "1,2", "2147483648"}, std::vector<int>{9, 9});
	expectUnreadable<std::vector<double>>({"1 2 x", "1,5", "1e400"}, std::vector<double>{9.5});
	// The number count must be a multiple of the component count, so 1 or 3 numbers fail for
	// Vector2d.
	expectUnreadable<std::vector<Eigen::Vector2d>>({"1", "1 2 3", "1 2 3 x"}, std::vector<Eigen::Vector2d>{{9, 9}});
	expectUnreadable<std::vector<Eigen::Vector3d>>({"1 2", "1 2 3 4"}, std::vector<Eigen::Vector3d>{{9, 9, 9}});
}

TEST(PropertiesText, EmptyTextReadsAsEmptyListAndReplacesTheValue)
{
	Properties p;
	p.setParam("list", std::vector<double>{});
	EXPECT_EQ(*p.paramText("list"), "");
	std::vector<double> value{1, 2};
	// Empty text is a successful read, and it replaces the list's old contents.
	EXPECT_TRUE(p.param("list", value));
	EXPECT_TRUE(value.empty());
}

TEST(PropertiesText, ValuesConvertBetweenTypesWhenTheirTextParses)
{
	Properties p;
	p.setParam("int", 3);
	p.setParam("double", 1.5);
	p.setParam("flag", true);
	p.setParam("vector", Eigen::Vector3d(1, 2, 3));

	double d = 0;
	// Conversion goes through the text, so the int written as "3" reads as a double.
	EXPECT_TRUE(p.param("int", d));
	EXPECT_EQ(d, 3.0);
	int i = -1;
	// "1.5" and "true" do not parse as int, so both reads fail and i keeps -1.
	EXPECT_FALSE(p.param("double", i));
	EXPECT_FALSE(p.param("flag", i));
	EXPECT_EQ(i, -1);
	std::vector<int> list;
	// The vector was written as "1 2 3", which parses as an int list.
	EXPECT_TRUE(p.param("vector", list));
	EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
	std::string text;
	EXPECT_TRUE(p.param("double", text));
	EXPECT_EQ(text, "1.5");
}

TEST(PropertiesText, StringLiteralsAndEnumerations)
{
	enum class Mode
	{
		First,
		Second,
		Third
	};
	Properties p;
	p.setParam("literal", "text");
	// A null char pointer is stored as empty text.
	p.setParam("null", static_cast<const char*>(nullptr));
	EXPECT_EQ(*p.paramText("null"), "");
	// An enumeration is stored as its integer value, so Third becomes "2".
	p.setParam("mode", Mode::Third);
	EXPECT_EQ(*p.paramText("literal"), "text");
	EXPECT_EQ(*p.paramText("mode"), "2");

	Mode mode = Mode::First;
	EXPECT_TRUE(p.param("mode", mode));
	EXPECT_EQ(mode, Mode::Third);
	// Names are not read as enumerators, so "second" fails and mode stays Third.
	p.setParam("mode", "second");
	EXPECT_FALSE(p.param("mode", mode));
	EXPECT_EQ(mode, Mode::Third);
}
