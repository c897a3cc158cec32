#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velquari
{
	/// A tree of named parameters and named sub-blocks, the host's configuration record.
	///
	/// Parameters keep their insertion order; a sub-block name may repeat (lists of
	/// events, regions...). Values are stored as text and converted on access, so a
	/// value written as one type can be read as another when its text parses.
	/// Numbers are written in the shortest form that reads back to the same double
	/// ("nan", "inf" and "-inf" included); vectors are space-separated.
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
		/// std::string, Eigen::Vector2d, Eigen::Vector3d, Eigen::Vector3i,
		/// std::vector<int>, std::vector<double> and std::vector<Eigen::Vector2d>.
		template <class T>
		bool param(const std::string& key, T& value) const;

		/// Sets a parameter, replacing the value of an existing key in place.
		template <class T>
		void setParam(const std::string& key, const T& value);
		void setParam(const std::string& key, const char* value) { setParam(key, std::string(value)); }

		/// The raw text of a parameter, or nothing when the key is missing.
		std::optional<std::string> paramText(const std::string& key) const;
		/// Keys of all parameters, in insertion order.
		std::vector<std::string> paramKeys() const;
		/// Removes a parameter; returns whether it existed.
		bool removeParam(const std::string& key);

		/// Attributes of a parameter ("min", "max", "step", "suffix", "decimals", "values").
		void setParamAttribute(const std::string& key, const std::string& attribute, const std::string& value);
		std::optional<std::string> paramAttribute(const std::string& key, const std::string& attribute) const;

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
		/// Deletes every sub-block of that name; returns how many were deleted.
		int deleteSubProperty(const std::string& name);
		/// All sub-blocks, in order.
		std::vector<const Properties*> subPropertiesList() const;

		bool empty() const;
		void clear();

		/// Structural equality: names, parameters (text and attributes) and sub-blocks, in order.
		bool operator==(const Properties& other) const;
		bool operator!=(const Properties& other) const { return !(*this == other); }

		/// XML form: <properties name="..."><param name="key">text</param>...<property name="sub">...</property></properties>
		std::string toXml() const;
		/// Parses the XML form. Returns null and fills `error` (when given) on malformed input.
		static std::unique_ptr<Properties> fromXml(const std::string& xml, std::string* error = nullptr);
		/// File variants of the above; `readXmlFile` returns null on unreadable or malformed files.
		static std::unique_ptr<Properties> readXmlFile(const std::string& path, std::string* error = nullptr);
		bool writeXmlFile(const std::string& path) const;

	private:
		struct Param
		{
			std::string key;
			std::string text;
			std::vector<std::pair<std::string, std::string>> attributes;
			bool operator==(const Param& o) const { return key == o.key && text == o.text && attributes == o.attributes; }
		};
		Param* findParam(const std::string& key);
		const Param* findParam(const std::string& key) const;
		void setParamText(const std::string& key, std::string text);

		std::string m_name;
		std::vector<Param> m_params;
		std::vector<std::unique_ptr<Properties>> m_subBlocks;
	};

	namespace detail
	{
		/// Text conversions behind `param` and `setParam`; exposed for the image file format.
		template <class T>
		std::string toText(const T& value);
		template <class T>
		bool fromText(const std::string& text, T& value);
	}

	template <class T>
	bool Properties::param(const std::string& key, T& value) const
	{
		const Param* p = findParam(key);
		if (!p)
			return false;
		T parsed{};
		if (!detail::fromText(p->text, parsed))
			return false;
		value = std::move(parsed);
		return true;
	}

	template <class T>
	void Properties::setParam(const std::string& key, const T& value)
	{
		setParamText(key, detail::toText(value));
	}
}
