#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Velquari
{
	namespace detail
	{
		class PropertiesXml;
	}

	/// A tree of named parameters and named sub-blocks, the host's configuration record.
	///
	/// Parameters keep their insertion order; a sub-block name may repeat (lists of
	/// events, regions...). Values are stored as text and converted on access, so a
	/// value written as one type can be read as another when its text parses.
	/// Numbers are written in the shortest form that reads back to the same double
	/// ("nan", "inf" and "-inf" included); vectors are space-separated.
	///
	/// Copies are deep. Pointers to sub-blocks stay valid until their block is deleted,
	/// cleared or the tree is destroyed or assigned. Finding a parameter by key takes constant
	/// time on average however many a block holds; sub-blocks are found by a scan.
	class Properties
	{
	public:
		explicit Properties(std::string name = {});
		Properties(const Properties& other);
		Properties& operator=(const Properties& other);
		Properties(Properties&&) noexcept;
		Properties& operator=(Properties&&) noexcept;
		~Properties();

		const std::string& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		/// Whether a parameter of that key exists.
		bool contains(const std::string& key) const;

		/// Reads a parameter. Returns whether the key exists and its text parses as T;
		/// otherwise `value` is left unchanged. Defined for bool, int, double,
		/// std::string, Eigen::Vector2d, Eigen::Vector3d, Eigen::Vector2i, Eigen::Vector3i,
		/// std::vector<int>, std::vector<double>, std::vector<Eigen::Vector2d>,
		/// std::vector<Eigen::Vector3d> and std::optional<double> (empty text: no value);
		/// enumerations are stored as their integer value.
		template <class T>
		bool param(const std::string& key, T& value) const;

		/// Sets a parameter, replacing the value of an existing key in place (its attributes stay).
		template <class T>
		void setParam(const std::string& key, const T& value);
		/// A null text sets an empty one.
		void setParam(const std::string& key, const char* value) { setParam(key, std::string(value ? value : "")); }

		/// The raw text of a parameter, or nothing when the key is missing.
		std::optional<std::string> paramText(const std::string& key) const;
		/// Keys of all parameters, in insertion order.
		std::vector<std::string> paramKeys() const;
		/// Removes a parameter; returns whether it existed.
		bool removeParam(const std::string& key);

		/// Attributes of a parameter ("min", "max", "step", "suffix", "decimals", "values").
		/// Setting one replaces an attribute of the same name in place; on a missing key it
		/// creates the parameter with empty text. Throws std::invalid_argument when
		/// `attribute` is not a valid attribute name (see `isValidAttributeName`).
		void setParamAttribute(const std::string& key, const std::string& attribute, const std::string& value);
		std::optional<std::string> paramAttribute(const std::string& key, const std::string& attribute) const;
		/// Every attribute of a parameter, in the order set; empty when the key is missing.
		std::vector<std::pair<std::string, std::string>> paramAttributes(const std::string& key) const;
		/// Attribute names are XML names (a letter, '_' or ':' first, then also digits, '-'
		/// and '.'; bytes above 0x7F allowed), except "name", which holds the key.
		static bool isValidAttributeName(const std::string& attribute);

		/// The first sub-block of that name, or null. With `create`, a missing block is appended.
		Properties* subProperties(const std::string& name, bool create = false);
		const Properties* subProperties(const std::string& name) const;
		/// Every sub-block of that name, in order.
		std::vector<Properties*> subPropertiesAll(const std::string& name);
		std::vector<const Properties*> subPropertiesAll(const std::string& name) const;
		/// Appends a new empty sub-block and returns it (owned by this tree).
		Properties* addSubProperties(const std::string& name);
		/// Appends a copy of `block` under `name`.
		Properties* addSubProperties(const std::string& name, const Properties& block);
		/// Deletes every sub-block of that name (pointers to them become invalid); returns
		/// how many were deleted.
		int deleteSubProperty(const std::string& name);
		/// All sub-blocks, in order.
		std::vector<const Properties*> subPropertiesList() const;

		/// Whether there is neither a parameter nor a sub-block (the name does not count).
		bool empty() const;
		/// Removes every parameter and sub-block; keeps the name.
		void clear();

		/// Structural equality: names, parameters (text and attributes) and sub-blocks, in order.
		bool operator==(const Properties& other) const;
		bool operator!=(const Properties& other) const { return !(*this == other); }

		/// Flags of `compareWith`.
		enum CompareFlags : int
		{
			/// Names, parameter texts and attributes and sub-blocks, in order (as `operator==`).
			CompareExact = 16
		};
		/// Whether this tree equals `other` under `flags`; no other flag than `CompareExact` is
		/// defined, and every comparison is exact.
		bool compareWith(const Properties& other, int flags) const
		{
			static_cast<void>(flags);
			return *this == other;
		}

		/// XML form (UTF-8):
		/// <properties name="..."><param name="key" min="0">text</param>...<property name="sub">...</property></properties>
		/// Parameter attributes are attributes of <param>; texts are kept verbatim (whitespace,
		/// line breaks and control characters included). XML cannot carry NUL characters: a text,
		/// key or name is cut at its first NUL.
		std::string toXml() const;
		/// Parses the XML form. Returns null and fills `error` (when given) on malformed input,
		/// on elements or attributes the form does not have, on a duplicate key in a block and
		/// on blocks nested deeper than `maxXmlDepth`.
		static std::unique_ptr<Properties> fromXml(const std::string& xml, std::string* error = nullptr);
		/// File variants of the above; `readXmlFile` returns null on unreadable or malformed files
		/// and on files longer than `maxXmlFileBytes` (of any kind: it reads at most one byte more,
		/// so a device or a pipe that never ends is refused too); `writeXmlFile` returns false when
		/// the file could not be written completely.
		static std::unique_ptr<Properties> readXmlFile(const std::string& path, std::string* error = nullptr);
		/// `readXmlFile` for what `in` holds, named `name` in messages (as a file by its path).
		static std::unique_ptr<Properties> readXml(std::istream& in, const std::string& name,
		                                           std::string* error = nullptr);
		bool writeXmlFile(const std::string& path) const;

		/// Deepest nesting of blocks (the root is level 1) that `fromXml` accepts.
		static constexpr int maxXmlDepth = 1000;
		/// Longest XML file `readXmlFile` reads, in bytes (64 MiB): configurations and sequences
		/// are far smaller, and a file given by mistake (a recording, a device) is refused before
		/// it takes the memory of its size.
		static constexpr std::size_t maxXmlFileBytes = std::size_t(64) << 20;

	private:
		struct Param
		{
			std::string key;
			std::string text;
			std::vector<std::pair<std::string, std::string>> attributes;
			bool operator==(const Param& o) const { return key == o.key && text == o.text && attributes == o.attributes; }
		};
		/// Blocks with more parameters than this keep `m_index`; smaller ones are scanned, which
		/// is as fast there and spares the many small blocks a map.
		static constexpr std::size_t indexedFrom = 16;

		Param* findParam(const std::string& key);
		const Param* findParam(const std::string& key) const;
		/// Appends a parameter whose key is not in the block yet.
		Param& appendParam(std::string key, std::string text);
		/// Indexes the parameters from `first` on at their positions.
		void indexFrom(std::size_t first);
		void setParamText(const std::string& key, std::string text);

		friend class detail::PropertiesXml;

		std::string m_name;
		/// Parameters in insertion order; keys are unique.
		std::vector<Param> m_params;
		/// Position of each key in `m_params` when there are more than `indexedFrom`, else empty.
		std::unordered_map<std::string, std::size_t> m_index;
		std::vector<std::unique_ptr<Properties>> m_subBlocks;
	};

	namespace detail
	{
		/// Text conversions behind `param` and `setParam`; exposed for the image file format.
		/// `fromText` returns false and leaves `value` unchanged when the text does not parse:
		/// numbers must be complete and in range (surrounding whitespace is allowed), bool is
		/// "true", "false", "1" or "0", vectors need exactly their element count (a flat list
		/// "x0 y0 x1 y1 ..." for lists of vectors; empty text is an empty list).
		template <class T>
		std::string toText(const T& value);
		template <class T>
		bool fromText(const std::string& text, T& value);

		// Defined in the library for these types only.
		extern template std::string toText(const bool&);
		extern template std::string toText(const int&);
		extern template std::string toText(const double&);
		extern template std::string toText(const std::string&);
		extern template std::string toText(const Eigen::Vector2d&);
		extern template std::string toText(const Eigen::Vector3d&);
		extern template std::string toText(const Eigen::Vector2i&);
		extern template std::string toText(const Eigen::Vector3i&);
		extern template std::string toText(const std::vector<int>&);
		extern template std::string toText(const std::vector<double>&);
		extern template std::string toText(const std::vector<Eigen::Vector2d>&);
		extern template std::string toText(const std::vector<Eigen::Vector3d>&);
		extern template bool fromText(const std::string&, bool&);
		extern template bool fromText(const std::string&, int&);
		extern template bool fromText(const std::string&, double&);
		extern template bool fromText(const std::string&, std::string&);
		extern template bool fromText(const std::string&, Eigen::Vector2d&);
		extern template bool fromText(const std::string&, Eigen::Vector3d&);
		extern template bool fromText(const std::string&, Eigen::Vector2i&);
		extern template bool fromText(const std::string&, Eigen::Vector3i&);
		extern template bool fromText(const std::string&, std::vector<int>&);
		extern template bool fromText(const std::string&, std::vector<double>&);
		extern template bool fromText(const std::string&, std::vector<Eigen::Vector2d>&);
		extern template bool fromText(const std::string&, std::vector<Eigen::Vector3d>&);

		/// An optional number: its text when present, empty text when absent (so empty text
		/// reads back as an empty optional; other text must parse as a double).
		template <>
		std::string toText(const std::optional<double>& value);
		template <>
		bool fromText(const std::string& text, std::optional<double>& value);
	}

	template <class T>
	bool Properties::param(const std::string& key, T& value) const
	{
		const Param* p = findParam(key);
		if (!p)
			return false;
		if constexpr (std::is_enum_v<T>)
		{
			int raw = 0;
			if (!detail::fromText(p->text, raw))
				return false;
			value = static_cast<T>(raw);
			return true;
		}
		else
		{
			T parsed{};
			if (!detail::fromText(p->text, parsed))
				return false;
			value = std::move(parsed);
			return true;
		}
	}

	template <class T>
	void Properties::setParam(const std::string& key, const T& value)
	{
		if constexpr (std::is_enum_v<T>)
			setParamText(key, detail::toText(static_cast<int>(value)));
		else
			setParamText(key, detail::toText(value));
	}
}
