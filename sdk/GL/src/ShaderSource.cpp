/*
 * Builds the text handed to the GLSL compiler from a shader source: it keeps or supplies the
 * #version line, inserts the caller's defines after it, then copies the remaining lines while
 * replacing each include line with its definition, recursively. Composer collects the output,
 * gives each distinct include a source-string number (0 is the main source) and emits #line
 * directives so compiler messages name the right string and line; the numbered names are returned
 * with the text. includesName checks separately, without composing, whether a source reaches a
 * name through any chain of includes.
 */
#include <velquari/GL/ShaderSource.h>

#include "Messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <stdexcept>

namespace Velquari::GL
{
	namespace
	{
		const std::regex& includeLine()
		{
			// Matches a whole line such as `  # include "common.glsl"` with optional spaces and
			// captures the quoted name; a trailing \r is accepted so CRLF text still matches.
			static const std::regex pattern(R"re(^[ \t]*#[ \t]*include[ \t]*"([^"]*)"[ \t]*\r?$)re");
			return pattern;
		}

		const std::regex& versionLine()
		{
			static const std::regex pattern(R"(^[ \t]*#[ \t]*version\b.*$)");
			return pattern;
		}

		/// The name of an `#include "name"` line, if it is one.
		std::optional<std::string> includedName(const std::string& line)
		{
			std::smatch match;
			if (std::regex_match(line, match, includeLine()))
				return match[1].str();
			return std::nullopt;
		}

		// Splits on '\n' only: a trailing newline adds no empty last line, so "a\n" gives one line
		// and "" gives none, while "a\n\nb" keeps the blank middle line.
		std::vector<std::string> splitLines(const std::string& text)
		{
			std::vector<std::string> lines;
			std::size_t start = 0;
			while (start <= text.size())
			{
				const std::size_t end = text.find('\n', start);
				if (end == std::string::npos)
				{
					if (start < text.size())
						lines.push_back(text.substr(start));
					break;
				}
				lines.push_back(text.substr(start, end - start));
				start = end + 1;
			}
			return lines;
		}

		class Composer
		{
		public:
			explicit Composer(const IncludeDefinitions& includes) : m_includes(includes) {}

			/// Appends `lines` (source string `number`, first line numbered `firstLine`),
			/// expanding includes.
			void append(const std::vector<std::string>& lines, std::size_t begin, int number, int firstLine)
			{
				for (std::size_t i = begin; i < lines.size(); ++i)
				{
					const auto name = includedName(lines[i]);
					if (!name)
					{
						m_out += lines[i];
						m_out += '\n';
						continue;
					}
					const auto definition = m_includes.find(*name);
					if (definition == m_includes.end())
						throw std::runtime_error(fmt::format(messages::unknownInclude, *name,
						                                     firstLine + int(i - begin), m_names[number]));
					// Only includes still being expanded count as a cycle; the same name included
					// twice in sequence is simply expanded twice.
					if (std::find(m_stack.begin(), m_stack.end(), *name) != m_stack.end())
					{
						std::string cycle;
						for (const auto& n : m_stack)
							cycle += n + " -> ";
						throw std::runtime_error(fmt::format(messages::includeCycle, cycle + *name));
					}
					m_stack.push_back(*name);
					const int included = numberOf(*name);
					m_out += fmt::format("#line 1 {}\n", included);
					append(splitLines(definition->second), 0, included, 1);
					m_stack.pop_back();
					// Restores numbering in the including string: the line after the include at
					// index i is firstLine + (i - begin) + 1, e.g. 7 in the example above.
					m_out += fmt::format("#line {} {}\n", firstLine + int(i - begin) + 1, number);
				}
			}

			std::string& out() { return m_out; }
			std::vector<std::string>& names() { return m_names; }

		private:
			int numberOf(const std::string& name)
			{
				// Searching starts after index 0 so an include named "source" still gets its own
				// number; a name seen before reuses its number.
				const auto it = std::find(m_names.begin() + 1, m_names.end(), name);
				if (it != m_names.end())
					return int(it - m_names.begin());
				m_names.push_back(name);
				return int(m_names.size()) - 1;
			}

			const IncludeDefinitions& m_includes;
			std::string m_out;
			std::vector<std::string> m_names{"source"};
			/// Includes being expanded, outermost first.
			std::vector<std::string> m_stack;
		};

		bool includes(const std::string& text, const IncludeDefinitions& definitions, const std::string& name,
		              std::vector<std::string>& visited)
		{
			for (const auto& line : splitLines(text))
			{
				const auto included = includedName(line);
				if (!included)
					continue;
				if (*included == name)
					return true;
				// visited is shared by the whole search, so each definition is scanned at most
				// once and cycles end; names without a definition are skipped, not reported.
				if (std::find(visited.begin(), visited.end(), *included) != visited.end())
					continue;
				visited.push_back(*included);
				const auto definition = definitions.find(*included);
				if (definition != definitions.end() && includes(definition->second, definitions, name, visited))
					return true;
			}
			return false;
		}
	}

	ComposedShaderSource composeShaderSource(const std::string& source, const std::string& defines,
	                                         const IncludeDefinitions& includes)
	{
		const std::vector<std::string> lines = splitLines(source);
		const auto version = std::find_if(lines.begin(), lines.end(),
		                                  [](const std::string& line) { return std::regex_match(line, versionLine()); });

		Composer composer(includes);
		std::string& out = composer.out();
		std::size_t rest = 0;
		if (version == lines.end())
			out += "#version 450 core\n";
		else
		{
			// Only comments and blank lines may precede #version; they are kept as they are.
			rest = std::size_t(version - lines.begin()) + 1;
			for (std::size_t i = 0; i < rest; ++i)
				out += lines[i] + '\n';
		}
		out += defines;
		if (!defines.empty() && defines.back() != '\n')
			out += '\n';
		out += fmt::format("#line {} 0\n", rest + 1);
		composer.append(lines, rest, 0, int(rest) + 1);
		return {std::move(out), std::move(composer.names())};
	}

	bool includesName(const std::string& source, const IncludeDefinitions& definitions, const std::string& name)
	{
		std::vector<std::string> visited;
		return includes(source, definitions, name, visited);
	}
}
