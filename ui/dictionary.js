// The Dictionary section (route dictionary, section page-dictionary): its
// hooks come with the section.
