#pragma once

namespace Velquari
{
	class ParameterBase;

	/// What a parameter knows of the object it belongs to (an algorithm): parameters register
	/// themselves on construction and unregister on destruction, and the owner persists them.
	class ParameterOwner
	{
	public:
		/// Called from the parameter's constructor: the parameter is not fully built yet, so
		/// implementations only remember the pointer.
		virtual void registerParameter(ParameterBase* parameter) = 0;
		virtual void unregisterParameter(ParameterBase* parameter) = 0;

	protected:
		~ParameterOwner() = default;
	};
}
