// Data access: an in-memory store of the last value written per address and
// type.
#include "internal.hpp"

namespace vek::kel::impl {
namespace {

// Serves one address: reads and writes use the Kel's store, keyed by address and registered type,
// so each type at an address keeps its own last value.
class DataAccessImpl final : public rr::da::DataAccessSync {
 public:
  DataAccessImpl(std::shared_ptr<KelImpl> kel, std::string address, Properties properties)
      : kel_(std::move(kel)), address_(std::move(address)), properties_(std::move(properties)) {}

  void readEntity(ps::DataEntityBase& entity, rr::da::SampleInfo& info) override {
    const auto ops = opsOf(entity, "readEntity");
    const auto stored = kel_->storedValue(address_, *ops);
    // No value yet for this address and type: info is reset to defaults and entity is left
    // unchanged.
    if (!stored) {
      info = rr::da::SampleInfo{};
      return;
    }
    // Copies the stored sample into entity and reports the timestamp and sequence recorded at
    // write time.
    ops->assign(entity, *stored->value);
    info.valid = true;
    info.sourceTimestamp = stored->timestamp;
    info.sequence = stored->sequence;
  }

  void writeEntity(const ps::DataEntityBase& entity) override {
    const auto ops = opsOf(entity, "writeEntity");
    kel_->storeValue(address_, *ops, entity);
  }

 protected:
  ps::DataEntityBase* createEntityByName(const std::type_info& type, const std::string& packageName,
                                         const std::string& registryName) override {
    // A false probe answer makes creation return null before any registry lookup.
    if (!kel_->beforeCreation("createEntity", packageName, registryName, address_, properties_)) return nullptr;
    // Throws KelException naming the pair when it stays unknown after the package's library is
    // loaded.
    auto record = Registry::instance().data(packageName, registryName);
    // Rejects a pair registered for another type than the one requested.
    if (record->entry.ops->type() != type) {
      throw KelException("registry pair " + packageName + "/" + registryName + " names another type than " +
                         type.name());
    }
    return record->entry.ops->create();
  }

 private:
  // operation only labels the error; an unregistered type throws rather than returning null.
  std::shared_ptr<const DataTypeOps> opsOf(const ps::DataEntityBase& entity, const char* operation) const {
    auto ops = Registry::instance().opsOf(entity);
    if (!ops) throw KelException(std::string(operation) + ": the entity's type is not registered");
    return ops;
  }

  std::shared_ptr<KelImpl> kel_;
  const std::string address_;
  const Properties properties_;
};

}  // namespace

std::shared_ptr<rr::da::DataAccessSync> makeDataAccess(std::shared_ptr<KelImpl> kel, std::string address,
                                                       Properties properties) {
  return std::make_shared<DataAccessImpl>(std::move(kel), std::move(address), std::move(properties));
}

}  // namespace vek::kel::impl
