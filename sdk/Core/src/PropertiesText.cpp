// Text form of parameter values.
//
// Scalars: bool "true"/"false" (also read "1"/"0"); int in decimal; double in the shortest form
// that reads back to the same value ("nan", "inf", "-inf" for the special values; the sign of a
// NaN is not kept). Vectors: the elements separated by single spaces, read back from any
// whitespace; a list of vectors is one flat list of coordinates. Reading is strict: the whole
// text (apart from surrounding whitespace) must parse, numbers must be in range and vectors
// need exactly their element count; otherwise the value is left as it was.

#include <velquari/Core/Properties.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace Velquari::detail
{
	namespace
	{
		bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

		// Returns a view into `text`, with nothing copied.
		std::string_view trimmed(std::string_view text)
		{
			while (!text.empty() && isSpace(text.front()))
				text.remove_prefix(1);
			while (!text.empty() && isSpace(text.back()))
				text.remove_suffix(1);
			return text;
		}

		// The whitespace-separated tokens of a text.
		std::vector<std::string_view> tokens(std::string_view text)
		{
			// The tokens are views into `text`, which must outlive them. For example, " 1  2\t3 "
			// gives "1", "2" and "3"; blank text gives none.
			std::vector<std::string_view> result;
			size_t i = 0;
			while (i < text.size())
			{
				while (i < text.size() && isSpace(text[i]))
					++i;
				size_t end = i;
				while (end < text.size() && !isSpace(text[end]))
					++end;
				if (end > i)
					result.push_back(text.substr(i, end - i));
				i = end;
			}
			return result;
		}

		// from_chars takes a leading '-' but not '+' or whitespace. Out-of-range input such as
		// "2147483648" fails, and so do trailing characters, because the parse must end at the
		// token's end. `value` changes only on success.
		bool parseNumber(std::string_view token, int& value)
		{
			int parsed = 0;
			auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
			if (ec != std::errc() || end != token.data() + token.size() || token.empty())
				return false;
			value = parsed;
			return true;
		}

		// from_chars also reads "nan", "inf" and "infinity", so the special forms written below
		// read back. A value out of range, such as "1e400", fails.
		bool parseNumber(std::string_view token, double& value)
		{
			double parsed = 0;
			auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
			if (ec != std::errc() || end != token.data() + token.size() || token.empty())
				return false;
			value = parsed;
			return true;
		}

		// Spelling the special values out fixes their text whatever fmt would print.
		std::string write(double value)
		{
			if (std::isnan(value))
				return "nan";
			if (std::isinf(value))
				return value > 0 ? "inf" : "-inf";
			return fmt::format("{}", value);
		}
		std::string write(int value) { return fmt::format("{}", value); }

		// Separators go only between elements, so a count of 0 gives empty text.
		template <class Scalar>
		std::string writeList(const Scalar* values, size_t count)
		{
			std::string text;
			for (size_t i = 0; i < count; ++i)
			{
				if (i > 0)
					text += ' ';
				text += write(values[i]);
			}
			return text;
		}

		// Reads exactly `count` scalars (count 0: any multiple of `group`) into `out`.
		template <class Scalar>
		bool readList(const std::string& text, size_t count, size_t group, std::vector<Scalar>& out)
		{
			// For example, count 3 with "1 2" fails, and count 0 with group 2 and "1 2 3" fails
			// because 3 % 2 != 0. Empty text with count 0 passes as an empty list. `out` may be
			// partly filled on failure, so callers parse into a temporary.
			const auto parts = tokens(text);
			if (count > 0 ? parts.size() != count : parts.size() % group != 0)
				return false;
			out.resize(parts.size());
			for (size_t i = 0; i < parts.size(); ++i)
				if (!parseNumber(parts[i], out[i]))
					return false;
			return true;
		}

		// Overload resolution picks the form for each type that toText is instantiated with.
		std::string writeText(bool value) { return value ? "true" : "false"; }
		std::string writeText(int value) { return write(value); }
		std::string writeText(double value) { return write(value); }
		std::string writeText(const std::string& value) { return value; }
		template <class S, int N>
		std::string writeText(const Eigen::Matrix<S, N, 1>& value)
		{
			return writeList(value.data(), N);
		}
		template <class S>
		std::string writeText(const std::vector<S>& values)
		{
			return writeList(values.data(), values.size());
		}
		// Separators go only between vectors, so an empty list writes as empty text.
		template <int N>
		std::string writeText(const std::vector<Eigen::Matrix<double, N, 1>>& values)
		{
			std::string text;
			for (const auto& v : values)
			{
				if (!text.empty())
					text += ' ';
				text += writeList(v.data(), N);
			}
			return text;
		}

		// Matching is case-sensitive after trimming, so "True" or "yes" fail.
		bool readText(const std::string& text, bool& value)
		{
			const auto t = trimmed(text);
			if (t == "true" || t == "1")
				value = true;
			else if (t == "false" || t == "0")
				value = false;
			else
				return false;
			return true;
		}
		bool readText(const std::string& text, int& value) { return parseNumber(trimmed(text), value); }
		bool readText(const std::string& text, double& value) { return parseNumber(trimmed(text), value); }
		// Strings are taken verbatim, untrimmed, and never fail.
		bool readText(const std::string& text, std::string& value)
		{
			value = text;
			return true;
		}
		template <class S, int N>
		bool readText(const std::string& text, Eigen::Matrix<S, N, 1>& value)
		{
			std::vector<S> parsed;
			// Exactly N tokens are required; `value` is written only after all of them parse.
			if (!readList(text, N, 1, parsed))
				return false;
			for (int i = 0; i < N; ++i)
				value[i] = parsed[static_cast<size_t>(i)];
			return true;
		}
		template <class S>
		bool readText(const std::string& text, std::vector<S>& values)
		{
			std::vector<S> parsed;
			if (!readList(text, 0, 1, parsed))
				return false;
			values = std::move(parsed);
			return true;
		}
		template <int N>
		bool readText(const std::string& text, std::vector<Eigen::Matrix<double, N, 1>>& values)
		{
			std::vector<double> flat;
			// With N = 2, "1 2 3 4" gives (1, 2) and (3, 4), while "1 2 3" fails.
			if (!readList(text, 0, N, flat))
				return false;
			std::vector<Eigen::Matrix<double, N, 1>> parsed(flat.size() / N);
			for (size_t i = 0; i < parsed.size(); ++i)
				for (int c = 0; c < N; ++c)
					parsed[i][c] = flat[i * N + static_cast<size_t>(c)];
			values = std::move(parsed);
			return true;
		}
	}

	// These templates are defined only in this file, so other files can use only the types
	// instantiated below.
	template <class T>
	std::string toText(const T& value)
	{
		return writeText(value);
	}

	template <class T>
	bool fromText(const std::string& text, T& value)
	{
		return readText(text, value);
	}

// Explicitly instantiates both conversions for one type.
#define VELQUARI_PROPERTIES_TEXT_TYPE(...)                       \
	template std::string toText(const __VA_ARGS__&);             \
	template bool fromText(const std::string&, __VA_ARGS__&);

	VELQUARI_PROPERTIES_TEXT_TYPE(bool)
	VELQUARI_PROPERTIES_TEXT_TYPE(int)
	VELQUARI_PROPERTIES_TEXT_TYPE(double)
	VELQUARI_PROPERTIES_TEXT_TYPE(std::string)
	VELQUARI_PROPERTIES_TEXT_TYPE(Eigen::Vector2d)
	VELQUARI_PROPERTIES_TEXT_TYPE(Eigen::Vector3d)
	VELQUARI_PROPERTIES_TEXT_TYPE(Eigen::Vector2i)
	VELQUARI_PROPERTIES_TEXT_TYPE(Eigen::Vector3i)
	VELQUARI_PROPERTIES_TEXT_TYPE(std::vector<int>)
	VELQUARI_PROPERTIES_TEXT_TYPE(std::vector<double>)
	VELQUARI_PROPERTIES_TEXT_TYPE(std::vector<Eigen::Vector2d>)
	VELQUARI_PROPERTIES_TEXT_TYPE(std::vector<Eigen::Vector3d>)

#undef VELQUARI_PROPERTIES_TEXT_TYPE
}
