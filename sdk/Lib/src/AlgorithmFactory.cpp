/*
 * Keeps a factory's algorithm descriptors in registration order, refuses a second descriptor with
 * an id already present, and maps registered C++ types to their ids. Lookups by id, by data
 * compatibility or by type scan these tables; finishCreation stamps a new algorithm with its id,
 * display name and data, then applies global settings and a preset.
 */
#include <velquari/Lib/AlgorithmFactory.h>

namespace Velquari
{
	// Walks the ';'-separated parts from the end: for "Filters;Blur;" the first pass finds an
	// empty part, moves end to that ';' and returns "Blur"; an empty or all-';' path is returned
	// unchanged.
	std::string AlgorithmFactory::Descriptor::displayName() const
	{
		// The last non-empty part: a trailing ";" does not make the name empty.
		std::size_t end = menuPath.size();
		while (end > 0)
		{
			const std::size_t separator = menuPath.rfind(';', end - 1);
			const std::size_t begin = separator == std::string::npos ? 0 : separator + 1;
			if (end > begin)
				return menuPath.substr(begin, end - begin);
			if (separator == std::string::npos)
				break;
			end = separator;
		}
		return menuPath;
	}

	AlgorithmFactory::AlgorithmFactory(std::string name) : m_name(std::move(name)) {}

	AlgorithmFactory::~AlgorithmFactory() = default;

	bool AlgorithmFactory::addDescriptor(Descriptor descriptor, std::type_index type)
	{
		for (const Descriptor& existing : m_descriptors)
			if (existing.id == descriptor.id)
			{
				Log::write(Log::Warning, "AlgorithmFactory", "Algorithm already registered: {}", existing.id);
				return false;
			}
		// Written only after the duplicate check, so a refused descriptor keeps the type's earlier
		// id.
		m_typeIds[type] = descriptor.id;
		m_descriptors.push_back(std::move(descriptor));
		return true;
	}

	std::unique_ptr<Algorithm> AlgorithmFactory::finishCreation(std::unique_ptr<Algorithm> algorithm,
	                                                            const std::string& fullId, const std::string& menuPath,
	                                                            const DataList& data,
	                                                            const std::optional<Properties>& preset)
	{
		if (!algorithm)
			return nullptr;
		// A throwaway descriptor reuses displayName's rule.
		Descriptor naming;
		naming.menuPath = menuPath;
		algorithm->setFactoryInfo(Algorithm::FactoryInfo{fullId, naming.displayName(), data});
		if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
			io->configureFromGlobalSettings();
		// Applied last, so preset values override those from the global settings.
		if (preset)
			algorithm->configure(&*preset);
		return algorithm;
	}

	const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& fullId) const
	{
		for (const Descriptor& d : m_descriptors)
			if (d.id == fullId)
				return &d;
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> result;
		// Disabled descriptors and those without a compatibility test are never offered.
		for (const Descriptor& d : m_descriptors)
			if (d.enabled && d.compatible && d.compatible(data))
				result.push_back(&d);
		return result;
	}

	std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& fullId, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(fullId);
		if (!d || !d->create)
			return nullptr;
		return d->create(data);
	}

	std::string AlgorithmFactory::idOf(const std::type_info& type) const
	{
		// An unregistered type gives an empty string.
		auto it = m_typeIds.find(std::type_index(type));
		return it == m_typeIds.end() ? std::string() : it->second;
	}
}
