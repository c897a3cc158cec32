#pragma once

#include <velquari/Core/Configurable.h>

#include <memory>
#include <string>

namespace Velquari
{
	/// Extra information attached to an image or an image set (acquisition description,
	/// geometry, metadata...). Components are copied, compared and saved with their data.
	class DataComponentBase : public Configurable
	{
	public:
		~DataComponentBase() override = default;
		void configure(const Properties*) override {}
		void configuration(Properties*) const override {}

		/// The type's id, unique among registered component types.
		virtual std::string id() const = 0;
		virtual std::unique_ptr<DataComponentBase> clone() const = 0;
		/// Copies `other`, which must have the same id; returns whether it did.
		virtual bool assign(const DataComponentBase& other) = 0;
		/// Compares with `other`, which must have the same id.
		virtual bool equals(const DataComponentBase& other) const = 0;

	protected:
		DataComponentBase() = default;
		DataComponentBase(const DataComponentBase&) = default;
		DataComponentBase& operator=(const DataComponentBase&) = default;
	};

	/// Base of a component type T (T derives from DataComponent<T>): clone, assign and
	/// equals go through T's copy constructor, copy assignment and operator==. `assign` and
	/// `equals` make no type check: the host only pairs components of the same id.
	template <class T>
	class DataComponent : public DataComponentBase
	{
	public:
		std::unique_ptr<DataComponentBase> clone() const override { return cloneDerived(); }
		std::unique_ptr<T> cloneDerived() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
		bool assign(const DataComponentBase& other) override
		{
			static_cast<T&>(*this) = static_cast<const T&>(other);
			return true;
		}
		bool equals(const DataComponentBase& other) const override
		{
			return static_cast<const T&>(*this) == static_cast<const T&>(other);
		}

	protected:
		DataComponent() = default;
		DataComponent(const DataComponent&) : DataComponentBase() {}
		DataComponent& operator=(const DataComponent&) { return *this; }
	};
}
