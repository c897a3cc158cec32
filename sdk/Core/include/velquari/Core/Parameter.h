#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Core/ParameterOwner.h>
#include <velquari/Core/Properties.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velquari
{
	/// A named, persisted setting of an algorithm. Attributes ("min", "max", "step",
	/// "suffix", "decimals", "values") describe it to user interfaces and are written
	/// next to the value.
	///
	/// The description (attributes, deprecated names, type number, default flag) is set up
	/// before the parameter is shared between threads; the value of `Parameter` is thread-safe.
	class ParameterBase : public Configurable
	{
	public:
		/// Called after the value changed.
		using ChangeCallback = std::function<void()>;

		/// `owner` (may be null) registers the parameter now and unregisters it on destruction.
		explicit ParameterBase(std::string name, ParameterOwner* owner = nullptr);
		~ParameterBase() override;
		ParameterBase(const ParameterBase&) = delete;
		ParameterBase& operator=(const ParameterBase&) = delete;

		virtual const std::string& name() const { return m_name; }

		ParameterOwner* owner() const { return m_owner; }
		/// Forgets the owner without telling it: for an owner that goes away before its parameters.
		void detachOwner() { m_owner = nullptr; }

		/// Sets an attribute, replacing one of the same name in place. Throws std::invalid_argument
		/// for a name `Properties::isValidAttributeName` refuses.
		void setAttribute(const std::string& attribute, const std::string& value);
		const std::vector<std::pair<std::string, std::string>>& attributes() const { return m_attributes; }

		/// Adds an older name under which saved configurations may hold the value; `configure`
		/// falls back to these names, in the order added, and warns when one is used.
		void addDeprecatedName(std::string oldName) { m_deprecatedNames.push_back(std::move(oldName)); }
		const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }

		/// The host's parameter type number (0: none), written as the attribute "type" when not 0.
		int type() const { return m_type; }
		void setType(int type) { m_type = type; }

		/// The value's type in words ("number", "integer", "2 integers", "enumeration"...), for
		/// listings and messages; empty for a parameter that is no `Parameter<T>`.
		const std::string& valueTypeName() const { return m_valueTypeName; }
		/// Whether `text` reads as a value of the parameter's type, as `configure` reads it
		/// (enumerations read their integer value). False for a parameter that is no `Parameter<T>`.
		bool readsAs(const std::string& text) const { return m_readsAs && m_readsAs(text); }
		/// The value `configure` keeps for a stored `text`, as text: `text` itself, unless the
		/// parameter also reads an older form of its values (such as another unit) and converts
		/// it. What a tool checks against "min" and "max".
		virtual std::string keptText(const std::string& text) const { return text; }

		/// Whether `configuration` writes the default value as the attribute "default".
		bool writesDefault() const { return m_writeDefault; }
		void setWriteDefault(bool on) { m_writeDefault = on; }

		/// Adds a function called after every change of the value (never when a set keeps the
		/// value), on the changing thread, without any lock of the parameter held. Returns a
		/// handle for `removeOnChanged`.
		int onChanged(ChangeCallback callback);
		/// Removes a callback; a call already running on another thread still completes.
		void removeOnChanged(int handle);

	protected:
		/// Writes every attribute onto the parameter `name()` of `p` (nothing for null).
		void writeAttributes(Properties* p) const;
		/// Writes "type" (when not 0), then the attributes.
		void writeTypeAndAttributes(Properties& p) const;
		/// Calls `read` with the name, then with each deprecated name until one reads; logs the
		/// deprecation warning when a deprecated name was used. Returns whether one read.
		bool readUnderAnyName(const std::function<bool(const std::string& key)>& read) const;
		void notifyChanged() const;
		/// Set by `Parameter<T>`: the type's name and its text check.
		void setValueType(std::string typeName, bool (*readsAs)(const std::string&))
		{
			m_valueTypeName = std::move(typeName);
			m_readsAs = readsAs;
		}

	private:
		std::string m_name;
		std::string m_valueTypeName;
		bool (*m_readsAs)(const std::string&) = nullptr;
		ParameterOwner* m_owner = nullptr;
		std::vector<std::pair<std::string, std::string>> m_attributes;
		std::vector<std::string> m_deprecatedNames;
		int m_type = 0;
		bool m_writeDefault = false;

		mutable std::mutex m_callbacksMutex;
		std::vector<std::pair<int, ChangeCallback>> m_callbacks;
		int m_nextCallbackHandle = 0;
	};

	namespace detail
	{
		/// Equality for change detection: NaN equals NaN, so setting NaN twice is no change.
		template <class T>
		bool sameParameterValue(const T& a, const T& b)
		{
			if constexpr (std::is_floating_point_v<T>)
				return a == b || (std::isnan(a) && std::isnan(b));
			else if constexpr (std::is_same_v<T, std::optional<double>>)
				return a.has_value() == b.has_value() && (!a || sameParameterValue(*a, *b));
			else
				return bool(a == b);
		}

		/// What `ParameterBase::valueTypeName` says of a T.
		template <class T>
		std::string parameterTypeName()
		{
			if constexpr (std::is_same_v<T, bool>)
				return "bool";
			else if constexpr (std::is_enum_v<T>)
				return "enumeration";
			else if constexpr (std::is_integral_v<T>)
				return "integer";
			else if constexpr (std::is_floating_point_v<T>)
				return "number";
			else if constexpr (std::is_same_v<T, std::optional<double>>)
				return "number or empty";
			else if constexpr (std::is_same_v<T, std::string>)
				return "text";
			else if constexpr (std::is_same_v<T, std::vector<int>>)
				return "list of integers";
			else if constexpr (std::is_same_v<T, std::vector<double>>)
				return "list of numbers";
			else if constexpr (std::is_same_v<T, Eigen::Vector2i> || std::is_same_v<T, Eigen::Vector3i>)
				return std::to_string(T::RowsAtCompileTime) + " integers";
			else if constexpr (std::is_same_v<T, Eigen::Vector2d> || std::is_same_v<T, Eigen::Vector3d>)
				return std::to_string(T::RowsAtCompileTime) + " numbers";
			else
				return "value";
		}

		/// Whether `text` reads as a T, as `Properties::param` reads it.
		template <class T>
		bool parameterReadsAs(const std::string& text)
		{
			Properties p;
			p.setParam("value", text);
			T value{};
			return p.param("value", value);
		}

		template <class T>
		std::string parameterText(const T& value)
		{
			if constexpr (std::is_enum_v<T>)
				return toText(static_cast<int>(value));
			else
				return toText(value);
		}
	}

	/// A parameter holding a value of type T: any type `Properties::param` reads (bool, int,
	/// double, std::optional<double>, Eigen::Vector2i, enumerations, text...). The value and
	/// the default start as the constructor's value.
	template <class T>
	class Parameter : public ParameterBase
	{
	public:
		/// A parameter of its own, written without its default.
		Parameter(std::string name, T value)
		    : ParameterBase(std::move(name)), m_value(value), m_default(std::move(value))
		{
			setValueType(detail::parameterTypeName<T>(), &detail::parameterReadsAs<T>);
		}
		/// A parameter registered with `owner` (an algorithm), written with its default.
		Parameter(std::string name, T value, ParameterOwner* owner)
		    : ParameterBase(std::move(name), owner), m_value(value), m_default(std::move(value))
		{
			setValueType(detail::parameterTypeName<T>(), &detail::parameterReadsAs<T>);
			setWriteDefault(true);
		}

		/// A copy of the current value; thread-safe.
		T value() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_value;
		}
		operator T() const { return value(); }
		T defaultValue() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_default;
		}

		/// Sets the value; the change callbacks run only when it differs from the current one.
		void setValue(T value)
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (detail::sameParameterValue(m_value, value))
					return;
				m_value = std::move(value);
			}
			notifyChanged();
		}
		Parameter& operator=(T value)
		{
			setValue(std::move(value));
			return *this;
		}

		/// Reads the value under the parameter's name, else under the first deprecated name that
		/// reads (with a warning); a missing or unreadable key keeps the value.
		void configure(const Properties* p) override
		{
			if (!p)
				return;
			T read = value();
			if (readUnderAnyName([&](const std::string& key) { return p->param(key, read); }))
				setValue(std::move(read));
		}
		/// Writes the value, the attribute "default" when `writesDefault`, "type" when not 0,
		/// then the attributes.
		void configuration(Properties* p) const override
		{
			if (!p)
				return;
			std::optional<T> current;
			std::optional<T> fallback;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				current = m_value;
				fallback = m_default;
			}
			p->setParam(name(), *current);
			if (writesDefault())
				p->setParamAttribute(name(), "default", detail::parameterText(*fallback));
			writeTypeAndAttributes(*p);
		}
		/// Back to the default value.
		void configureDefaults() override { setValue(defaultValue()); }

	private:
		mutable std::mutex m_mutex;
		T m_value;
		T m_default;
	};
}
