/*
 * Parameters register with their owner, if any, on construction and unregister on destruction.
 * Extra attributes are kept in insertion order and written to Properties after a nonzero type.
 * Reading tries the current name, then each deprecated name in turn, warning when an old one
 * matches. Change callbacks are kept under a mutex with integer handles and called from a copy of
 * the list.
 */
#include <velquari/Core/Parameter.h>

#include <velquari/Core/Log.h>

#include <fmt/format.h>

#include <stdexcept>

namespace Velquari
{
	ParameterBase::ParameterBase(std::string name, ParameterOwner* owner) : m_name(std::move(name)), m_owner(owner)
	{
		if (m_owner)
			m_owner->registerParameter(this);
	}

	ParameterBase::~ParameterBase()
	{
		if (m_owner)
			m_owner->unregisterParameter(this);
	}

	void ParameterBase::setAttribute(const std::string& attribute, const std::string& value)
	{
		// Refused here rather than when the configuration is written, far from the mistake.
		if (!Properties::isValidAttributeName(attribute))
			throw std::invalid_argument(fmt::format(
			    "Invalid attribute name \"{}\" for parameter \"{}\": expected an XML name other than \"name\"",
			    attribute, name()));
		// An attribute already set is overwritten in place, keeping its position; a new one is
		// appended.
		for (auto& [name, text] : m_attributes)
			if (name == attribute)
			{
				text = value;
				return;
			}
		m_attributes.emplace_back(attribute, value);
	}

	void ParameterBase::writeAttributes(Properties* p) const
	{
		if (!p)
			return;
		for (const auto& [attribute, value] : m_attributes)
			p->setParamAttribute(name(), attribute, value);
	}

	void ParameterBase::writeTypeAndAttributes(Properties& p) const
	{
		// A type of 0 is not written.
		if (m_type != 0)
			p.setParamAttribute(name(), "type", std::to_string(m_type));
		writeAttributes(&p);
	}

	bool ParameterBase::readUnderAnyName(const std::function<bool(const std::string& key)>& read) const
	{
		if (read(name()))
			return true;
		// Old names are tried in their stored order; the first that reads wins.
		for (const std::string& oldName : m_deprecatedNames)
			if (read(oldName))
			{
				Log::write(Log::Warning, "Core.Parameter", "Using deprecated parameter name '{}'. Please use: '{}' instead.",
				           oldName, name());
				return true;
			}
		return false;
	}

	int ParameterBase::onChanged(ChangeCallback callback)
	{
		std::lock_guard<std::mutex> lock(m_callbacksMutex);
		const int handle = m_nextCallbackHandle++;
		// An empty callback is not stored yet still uses up a handle; removing that handle then
		// finds nothing.
		if (callback)
			m_callbacks.emplace_back(handle, std::move(callback));
		return handle;
	}

	void ParameterBase::removeOnChanged(int handle)
	{
		std::lock_guard<std::mutex> lock(m_callbacksMutex);
		for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it)
			if (it->first == handle)
			{
				m_callbacks.erase(it);
				return;
			}
	}

	void ParameterBase::notifyChanged() const
	{
		// A copy, so that callbacks may add or remove callbacks and read the value.
		std::vector<std::pair<int, ChangeCallback>> callbacks;
		{
			std::lock_guard<std::mutex> lock(m_callbacksMutex);
			callbacks = m_callbacks;
		}
		for (const auto& entry : callbacks)
			entry.second();
	}
}
