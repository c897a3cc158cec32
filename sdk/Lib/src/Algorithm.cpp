#include <velquari/Lib/Algorithm.h>

#include <velquari/Core/Parameter.h>

#include <algorithm>

namespace Velquari
{
	Algorithm::~Algorithm()
	{
		{
			// Parameters that are members of the algorithm have unregistered already; any other
			// must not call back into this object later.
			std::lock_guard<std::mutex> lock(m_parametersMutex);
			for (ParameterBase* parameter : m_parameters)
				parameter->detachOwner();
		}
		destroyedSignal.emit();
	}

	void Algorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		// Configured outside the lock: change callbacks may read the parameter list.
		for (ParameterBase* parameter : parameters())
			parameter->configure(p);
	}

	void Algorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		for (ParameterBase* parameter : parameters())
			parameter->configuration(p);
	}

	void Algorithm::registerParameter(ParameterBase* parameter)
	{
		if (!parameter)
			return;
		std::lock_guard<std::mutex> lock(m_parametersMutex);
		if (std::find(m_parameters.begin(), m_parameters.end(), parameter) == m_parameters.end())
			m_parameters.push_back(parameter);
	}

	void Algorithm::unregisterParameter(ParameterBase* parameter)
	{
		std::lock_guard<std::mutex> lock(m_parametersMutex);
		m_parameters.erase(std::remove(m_parameters.begin(), m_parameters.end(), parameter), m_parameters.end());
	}

	std::vector<ParameterBase*> Algorithm::parameters() const
	{
		std::lock_guard<std::mutex> lock(m_parametersMutex);
		return m_parameters;
	}

	ParameterBase* Algorithm::parameter(const std::string& name) const
	{
		std::lock_guard<std::mutex> lock(m_parametersMutex);
		for (ParameterBase* parameter : m_parameters)
			if (parameter->name() == name)
				return parameter;
		return nullptr;
	}
}
