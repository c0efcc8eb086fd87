#pragma once
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vek::kel {

// Reference-counted array: copies share one storage, which lives until the last
// copy is gone. The element type is usually const, so shared storage is never
// written through a copy; swap exchanges storages.
template <class E>
class shared_vector {
 public:
  using value_type = std::remove_const_t<E>;
  using size_type = std::size_t;
  using const_iterator = const value_type*;

  shared_vector() = default;
  shared_vector(std::initializer_list<value_type> values)
      : shared_vector(values.begin(), values.end()) {}
  explicit shared_vector(const std::vector<value_type>& values)
      : shared_vector(values.begin(), values.end()) {}
  template <class It>
  shared_vector(It first, It last) {
    const auto n = static_cast<size_type>(std::distance(first, last));
    if (n == 0) return;
    std::shared_ptr<value_type[]> storage(new value_type[n]);
    std::copy(first, last, storage.get());
    data_ = std::move(storage);
    size_ = n;
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const value_type* data() const noexcept { return data_.get(); }
  const_iterator begin() const noexcept { return data_.get(); }
  const_iterator end() const noexcept { return data_.get() + size_; }
  const value_type& operator[](size_type i) const { return data_.get()[i]; }
  const value_type& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("shared_vector index out of range");
    return data_.get()[i];
  }
  // Number of shared_vector objects sharing this storage (0 when empty).
  long use_count() const noexcept { return data_.use_count(); }

  void swap(shared_vector& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }
  std::vector<value_type> to_vector() const { return std::vector<value_type>(begin(), end()); }

  friend bool operator==(const shared_vector& a, const shared_vector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const shared_vector& a, const shared_vector& b) { return !(a == b); }

 private:
  std::shared_ptr<value_type[]> data_;
  size_type size_ = 0;
};

}  // namespace vek::kel
